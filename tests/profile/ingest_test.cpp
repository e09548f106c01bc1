// Reading raw logs into the accumulator: what each line adds, and what an unusable line costs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profile_test_util.hpp"

namespace {

using profiletest::LoadedBuilder;
using Lines = std::vector<std::string>;

// The empty first log and a second log of blank lines both load. Blank lines are neither records
// nor bad lines, whereas whitespace-only lines such as "   " are counted bad in the next test.
TEST(ProfileIngest, EmptyFilesAndEmptyLinesChangeNothing) {
  LoadedBuilder b(Lines{}, Lines{"", "", ""});
  EXPECT_TRUE(b.loaded());
  EXPECT_EQ(b.acc().record_count, 0u);
  EXPECT_EQ(b.builder.bad_line_count, 0u);
}

TEST(ProfileIngest, UnusableLinesAreCountedAndSkipped) {
  struct Case {
    std::string line;
    // This is 1 when the line reached the accumulator at all. Lines that parse to a non-object or
    // carry a member of the wrong type still count as records and as bad lines. Lines that fail to
    // parse count only as bad.
    std::uint64_t records;  // handed to the accumulator
    std::uint64_t bad;
  };
  // 63 arrays around an object make 64 levels of nesting, which parses. deep65 has 65 levels, one
  // past the depth the parser accepts.
  const std::string deep64 = std::string(63, '[') + "{}" + std::string(63, ']');
  const std::string deep65 = std::string(64, '[') + "{}" + std::string(64, ']');
  const std::vector<Case> cases = {
      {"[1,2]", 1, 1},
      {"42", 1, 1},
      {"\"text\"", 1, 1},
      {"null", 1, 1},
      {"{\"sample_type\":", 0, 1},
      {"{} trailing", 0, 1},
      {"{}{}", 0, 1},
      {"   ", 0, 1},
      {"\r", 0, 1},
      {"{\"sample_type\":\"echo_rtt\"}\r", 1, 0},  // a carriage return is white space
      {"// comment", 0, 1},
      {"\xff\xfe garbage", 0, 1},
      {deep64, 1, 1},  // parses, but is no object
      {deep65, 0, 1},  // too deep to parse
      {"{\"sample_type\":7}", 1, 1},
      {"{\"session_id\":[]}", 1, 1},
      {"{\"sample_type\":\"stream_rx\",\"seq\":true}", 1, 1},
      {"{\"sample_type\":\"stream_rx\",\"duplicate\":\"yes\",\"sender_agent_id\":5}", 1, 1},
      {"{\"sample_type\":\"echo_rtt\",\"timeout\":null}", 1, 1},
      {"{\"sample_type\":\"echo_rtt\",\"agent_id\":\"one\"}", 1, 1},
      {"{\"sample_type\":\"echo_rtt\",\"agent_id\":null}", 1, 1},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh builder, so counts never carry over from one case to the next.
    LoadedBuilder b(Lines{c.line});
    EXPECT_TRUE(b.loaded());
    // The line is streamed into the failure message, so a failing case names itself.
    EXPECT_EQ(b.acc().record_count, c.records) << c.line;
    EXPECT_EQ(b.builder.bad_line_count, c.bad) << c.line;
  }
}

TEST(ProfileIngest, ABadLineKeepsWhatItChangedBefore) {
  // Each line has one member of the wrong type. The echo line still leaves agent ids 4 and 5, the
  // session id and payload size 9, but adds no echo sample. The stream line adds neither its ids
  // nor a sample. The window line sets has_summaries but adds no window.
  LoadedBuilder b(Lines{
      R"({"sample_type":"echo_rtt","agent_id":4,"peer_agent_id":5,"timeout":null,"session_id":"abc","payload_size_bytes":9})",
      R"({"sample_type":"stream_rx","sender_agent_id":6,"receiver_agent_id":7,"duplicate":"yes"})",
      R"({"sample_type":"window_summary","from_agent_id":"two","to_agent_id":1})",
  });
  EXPECT_EQ(b.builder.bad_line_count, 3u);
  // All three lines parse as objects, so each is a record as well as a bad line.
  EXPECT_EQ(b.acc().record_count, 3u);
  EXPECT_EQ(b.acc().agent_ids, (std::set<std::uint32_t>{4, 5}));  // the stream ids never got added
  EXPECT_EQ(b.acc().session_id, "abc");
  EXPECT_EQ(b.acc().payload_sizes, (std::set<std::uint16_t>{9}));
  EXPECT_TRUE(b.acc().echo_samples.empty());
  EXPECT_TRUE(b.acc().stream_samples.empty());
  EXPECT_TRUE(b.acc().has_summaries);
  EXPECT_TRUE(b.acc().window_summaries.empty());
}

TEST(ProfileIngest, EchoRecords) {
  LoadedBuilder b(Lines{
      // reply form
      R"({"sample_type":"echo_rtt","agent_id":1,"peer_agent_id":2,"send_mono_ns":1000,"recv_mono_ns":2500000,"rtt_ns":1500000,"timeout":false})",
      // timeout form: null receive stamp and rtt
      R"({"sample_type":"echo_rtt","agent_id":1,"peer_agent_id":2,"send_mono_ns":3000,"recv_mono_ns":null,"rtt_ns":null,"timeout":true})",
      // no timeout member, unusable rtt: 0 ms, not a timeout
      R"({"sample_type":"echo_rtt","agent_id":3,"send_mono_ns":5})",
      R"({"sample_type":"echo_rtt","agent_id":3,"rtt_ns":-5})",
      R"({"sample_type":"echo_rtt","agent_id":3,"rtt_ns":2.5e6})",
  });
  ASSERT_EQ(b.acc().echo_samples.size(), 5u);
  // rtt_ms is rtt_ns / 1e6: 1500000 ns gives 1.5 ms.
  EXPECT_EQ(b.acc().echo_samples[0].rtt_ms, 1.5);
  EXPECT_FALSE(b.acc().echo_samples[0].timeout);
  // A null recv_mono_ns or rtt_ns is accepted without marking the line bad, unlike the null
  // timeout in ABadLineKeepsWhatItChangedBefore.
  EXPECT_EQ(b.acc().echo_samples[1].rtt_ms, 0.0);
  EXPECT_TRUE(b.acc().echo_samples[1].timeout);
  for (int i = 2; i < 5; ++i) {
    // A missing rtt_ns, a negative one (-5) and a float one (2.5e6) all give 0 ms, and without a
    // timeout member the sample is not a timeout.
    EXPECT_EQ(b.acc().echo_samples[i].rtt_ms, 0.0);
    EXPECT_FALSE(b.acc().echo_samples[i].timeout);
  }
  // Agent 1's span runs from its smallest stamp, 1000, to its largest, 2500000; the later send
  // stamp 3000 falls inside.
  EXPECT_EQ(b.acc().mono_spans.at(1).min_ns, 1000u);
  EXPECT_EQ(b.acc().mono_spans.at(1).max_ns, 2500000u);  // the null stamp widened nothing
  EXPECT_EQ(b.acc().mono_spans.at(3).min_ns, 5u);
  EXPECT_EQ(b.builder.bad_line_count, 0u);
}

TEST(ProfileIngest, SchedulerLagAndSpans) {
  LoadedBuilder b(Lines{
      R"({"sample_type":"scheduler_lag","agent_id":2,"expected_send_mono_ns":100,"actual_send_mono_ns":300,"lag_ns":2000000})",
      R"({"sample_type":"scheduler_lag","agent_id":2,"expected_send_mono_ns":50,"actual_send_mono_ns":900})",
      R"({"sample_type":"scheduler_lag","agent_id":8,"expected_send_mono_ns":0,"actual_send_mono_ns":0,"lag_ns":0})",
  });
  // Lag values are pooled across agents in log order: 2000000 ns gives 2.0, and agent 8's 0 gives
  // 0.0. The record without lag_ns adds nothing here.
  EXPECT_EQ(b.acc().scheduler_lag_ms, (std::vector<double>{2.0, 0.0}));
  // Only the record with lag_ns makes a scheduler sample for agent 2.
  ASSERT_EQ(b.acc().scheduler_samples.at(2).size(), 1u);
  EXPECT_EQ(b.acc().scheduler_samples.at(2)[0].actual_send_mono_ns, 300u);
  // The record without a lag still widens the span.
  EXPECT_EQ(b.acc().mono_spans.at(2).min_ns, 50u);
  EXPECT_EQ(b.acc().mono_spans.at(2).max_ns, 900u);
  // An agent seen only with stamp 0 still has a span of 0 to 0.
  EXPECT_EQ(b.acc().mono_spans.at(8).min_ns, 0u);
  EXPECT_EQ(b.acc().mono_spans.at(8).max_ns, 0u);
}

TEST(ProfileIngest, TransmitAndStreamSummaries) {
  LoadedBuilder b(
      Lines{
          R"({"sample_type":"stream_tx_summary","sender_agent_id":1,"receiver_agent_id":2,"sent_count":500})",
          R"({"sample_type":"stream_tx_summary","sender_agent_id":1,"receiver_agent_id":2,"sent_count":300})",
          R"({"sample_type":"stream_tx_summary","sender_agent_id":0,"receiver_agent_id":9,"sent_count":7})",
          R"({"sample_type":"stream_summary","from_agent_id":2,"to_agent_id":1,"offered":10})",
          R"({"sample_type":"window_summary","from_agent_id":2,"to_agent_id":1,"t_ms":0})",
      },
      Lines{
          R"({"sample_type":"stream_summary","from_agent_id":2,"to_agent_id":1,"offered":20})",
          R"({"sample_type":"window_summary","from_agent_id":2,"to_agent_id":1,"t_ms":1000})",
      });
  EXPECT_EQ(b.acc().tx_sent_counts.size(), 1u);
  // Only the first transmit summary per pair is kept (500, not 300). The record with sender 0 is
  // dropped whole, leaving one entry.
  EXPECT_EQ(b.acc().tx_sent_counts.at({1, 2}), 500u);
  EXPECT_EQ(b.acc().agent_ids, (std::set<std::uint32_t>{1, 2}));  // 9 came with a zero sender
  EXPECT_EQ(b.acc().stream_summaries.at({2, 1})["offered"], 20);  // agent B's replaces agent A's
  ASSERT_EQ(b.acc().window_summaries.at({2, 1}).size(), 2u);
  // Window summaries from both logs are appended in load order, while stream summaries for a pair
  // are replaced by the later one.
  EXPECT_EQ(b.acc().window_summaries.at({2, 1})[0]["t_ms"], 0);  // agent A's first
  EXPECT_TRUE(b.acc().has_summaries);
}

TEST(ProfileIngest, PayloadSizesAndOtherKinds) {
  LoadedBuilder b(Lines{
      R"({"sample_type":"echo_rtt","agent_id":1,"payload_size_bytes":1200})",
      R"({"sample_type":"stream_rx","sender_agent_id":1,"receiver_agent_id":2,"seq":1,"payload_size_bytes":1200})",
      R"({"sample_type":"send_error","agent_id":5,"session_id":"s1","payload_size_bytes":1200})",
      R"({"payload_size_bytes":65537,"session_id":"s2"})",
      R"({"payload_size_bytes":0})",
      R"({"payload_size_bytes":"64"})",
      R"({"payload_size_bytes":1e300})",
      R"({"payload_size_bytes":-1.5})",
      R"({"payload_size_bytes":70000.9})",
  });
  // Strings and out-of-range numbers in payload_size_bytes do not make a line bad.
  EXPECT_EQ(b.builder.bad_line_count, 0u);
  EXPECT_EQ(b.acc().record_count, 9u);
  // 1e300 wraps to 0 in its low 16 bits; -1.5 is cut to -1, 0xffff; 70000.9 to 70000, 4464.
  EXPECT_EQ(b.acc().payload_sizes, (std::set<std::uint16_t>{0, 1, 1200, 4464, 65535}));
  EXPECT_EQ(b.acc().session_id, "s1");          // the first non-empty one
  EXPECT_EQ(b.acc().agent_ids, (std::set<std::uint32_t>{1, 2}));  // send_error adds no id
}

TEST(ProfileIngest, OutOfRangeNumbersConvertWithoutFailing) {
  LoadedBuilder b(Lines{
      R"({"sample_type":"stream_rx","sender_agent_id":1e300,"receiver_agent_id":-1.5,"stream_id":4294967297,"seq":-1.5,"sender_send_mono_ns":-3,"receiver_recv_mono_ns":1.5})",
      R"({"sample_type":"stream_rx","sender_agent_id":true,"receiver_agent_id":2.9,"seq":18446744073709551615})",
  });
  EXPECT_EQ(b.builder.bad_line_count, 0u);
  const auto& s = b.acc().stream_samples;
  ASSERT_EQ(s.size(), 2u);
  const auto& first = s.at({0, 4294967295u}).at(0);  // 1e300 wraps to 0; -1.5 to 2^32 - 1
  // 4294967297 is 2^32 + 1, so its low 32 bits give 1.
  EXPECT_EQ(first.stream_id, 1u);
  // -1.5 is cut to -1, which is all ones in 64 bits.
  EXPECT_EQ(first.seq, 18446744073709551615u);
  EXPECT_EQ(first.sender_send_mono_ns, 0u);  // only plain unsigned integers are stamps
  EXPECT_EQ(first.receiver_recv_mono_ns, 0u);
  // true converts to 1 and 2.9 is cut to 2, giving the key {1, 2}.
  EXPECT_EQ(s.at({1, 2}).at(0).seq, 18446744073709551615u);
}

TEST(ProfileIngest, LinesAcrossBlocksAndAFinalLineWithoutNewline) {
  testsupport::TempDir dir;
  std::string text;
  const int kLines = 6000;  // about 1.5 MB: more than one read block
  for (int i = 1; i <= kLines; ++i) {
    // seq is i, so the last stream sample must carry 6000 if no line was lost or split at a block
    // edge.
    text += profiletest::stream_rx(1, 2, static_cast<std::uint64_t>(i), 0, 1000000ull * i).dump() + "\n";
  }
  // Over a mebibyte of leading spaces puts this line across read blocks. With no trailing newline,
  // it must still be taken at end of file, and leading spaces parse as white space.
  text += std::string((1 << 20) + 1000, ' ') + "{\"sample_type\":\"echo_rtt\",\"agent_id\":3}";  // long, no newline
  testsupport::write_file(dir.file("log.ndjson"), text);
  vt::ProfileBuilder builder;
  ASSERT_TRUE(builder.load_raw_log(dir.file("log.ndjson")));
  EXPECT_EQ(builder.bad_line_count, 0u);
  // 6000 stream lines plus the final echo line.
  EXPECT_EQ(builder.accumulator->record_count, static_cast<std::uint64_t>(kLines) + 1);
  ASSERT_EQ(builder.accumulator->stream_samples.at({1, 2}).size(), static_cast<std::size_t>(kLines));
  EXPECT_EQ(builder.accumulator->stream_samples.at({1, 2}).back().seq, static_cast<std::uint64_t>(kLines));
  EXPECT_EQ(builder.accumulator->echo_samples.size(), 1u);
}

TEST(ProfileIngest, FilesThatCannotBeOpened) {
  testsupport::TempDir dir;
  vt::ProfileBuilder builder;
  EXPECT_FALSE(builder.load_raw_log(dir.file("missing.ndjson")));
  // A directory fails to load just like a missing file, and neither attempt adds records or bad
  // lines.
  EXPECT_FALSE(builder.load_raw_log(dir.path().string()));  // a directory is no log
  EXPECT_EQ(builder.accumulator->record_count, 0u);
  EXPECT_EQ(builder.bad_line_count, 0u);
}

TEST(ProfileIngest, SameLogTwiceIsReadTwice) {
  testsupport::TempDir dir;
  testsupport::write_file(dir.file("log.ndjson"), profiletest::stream_rx(1, 2, 1, 0, 5).dump() + "\n");
  vt::ProfileBuilder builder;
  ASSERT_TRUE(builder.load_raw_log(dir.file("log.ndjson")));
  ASSERT_TRUE(builder.load_raw_log(dir.file("log.ndjson")));
  // Loads are not deduplicated; each load adds its records again.
  EXPECT_EQ(builder.accumulator->record_count, 2u);
  EXPECT_EQ(builder.accumulator->stream_samples.at({1, 2}).size(), 2u);
}

}  // namespace
