/*
 * Tests the vt raw-record builders and the helpers that write them. Each make_*_record result is
 * written through a SampleWriter and compared byte for byte with an expected line, so each
 * expected string fixes both the field set and the key order. Edge cases cover differences that
 * clamp to zero, the fallback message type and error text, and full 64-bit values. Last, the
 * write_* helpers are checked: they stamp wall time between two clock reads and write the stream
 * summary at most once per flag.
 */
#include "agent/raw_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "agent/sample_writer.hpp"
#include "analytics/clock.hpp"
#include "support/process.hpp"

namespace {

using testsupport::read_file;
using testsupport::read_lines;
using testsupport::TempDir;

// Byte i is i*17, giving 00,11,22,…,ff; byte 1 is then set to 10 so that kSession's "000a…" proves
// each byte is printed as two hex digits with its leading zero.
vt::SessionId fixture_id() {
  vt::SessionId id{};
  for (std::uint8_t i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i * 17 % 256);
  id[1] = 10;  // leading zero kept: "0a"
  return id;
}

const std::string kSchema = "\"schema\":\"vantorel.raw_sample.v1\"";
// Hex form of fixture_id(), shared by every expected line.
const std::string kSession = "\"session_id\":\"000a2233445566778899aabbccddeeff\"";

// Every number in a record is an unsigned integer (none floating, none signed).
void expect_unsigned_numbers(const nlohmann::json& record) {
  for (const auto& [key, value] : record.items()) {
    if (value.is_number()) {
      EXPECT_TRUE(value.is_number_unsigned()) << key;
    }
  }
}

TEST(RawRecords, ExactLines) {
  const vt::SessionId id = fixture_id();
  struct Case {
    const char* name;
    nlohmann::json record;
    std::string line;
    std::size_t members;
  };
  // Expected lines list keys alphabetically, and members counts them. Derived fields traced: echo
  // reply 9000−5000 gives rtt_total 4000, minus dwell 1500 gives rtt 2500; lag 1250−1000 gives
  // 250; a summary argument of 101 gives sent_count 100. The timeout record has null recv and rtt
  // and no total or dwell, hence 13 members.
  const Case cases[] = {
      {"send_error",
       vt::make_send_error_record(id, 7, 8, "192.0.2.1", 39090, 1007, 42, vt::MessageType::EchoRequest,
                                  1200, "WSAError 111", 1700000000123456789ull),
       "{\"agent_id\":7,\"error\":\"WSAError 111\",\"message_type\":\"echo_request\","
       "\"payload_size_bytes\":1200,\"peer_agent_id\":8,\"peer_host\":\"192.0.2.1\","
       "\"peer_port\":39090,\"sample_type\":\"send_error\"," + kSchema + ",\"seq\":42," + kSession +
           ",\"stream_id\":1007,\"wall_unix_ns\":1700000000123456789}",
       13},
      {"scheduler_lag", vt::make_scheduler_lag_record(id, 7, 1000, 1250),
       "{\"actual_send_mono_ns\":1250,\"agent_id\":7,\"expected_send_mono_ns\":1000,\"lag_ns\":250,"
       "\"sample_type\":\"scheduler_lag\"," + kSchema + "," + kSession + "}",
       7},
      {"echo_rtt reply", vt::make_echo_rtt_record(id, 7, 9, 1007, 3, 5000, 9000, 1500, 64, 123),
       "{\"agent_id\":7,\"payload_size_bytes\":64,\"peer_agent_id\":9,\"recv_mono_ns\":9000,"
       "\"reflector_dwell_ns\":1500,\"rtt_ns\":2500,\"rtt_total_ns\":4000,"
       "\"sample_type\":\"echo_rtt\"," + kSchema + ",\"send_mono_ns\":5000,\"seq\":3," + kSession +
           ",\"stream_id\":1007,\"timeout\":false,\"wall_unix_ns\":123}",
       15},
      {"echo_rtt timeout", vt::make_echo_timeout_record(id, 7, 8, 1007, 4, 6000, 64, 456),
       "{\"agent_id\":7,\"payload_size_bytes\":64,\"peer_agent_id\":8,\"recv_mono_ns\":null,"
       "\"rtt_ns\":null,\"sample_type\":\"echo_rtt\"," + kSchema + ",\"send_mono_ns\":6000,\"seq\":4," +
           kSession + ",\"stream_id\":1007,\"timeout\":true,\"wall_unix_ns\":456}",
       13},
      {"stream_rx",
       vt::make_stream_rx_record(id, 7, 8, 2008, 11, 77, 88, 99, 1200, false, true, 3),
       "{\"duplicate\":false,\"payload_crc_ok\":true,\"payload_size_bytes\":1200,"
       "\"receiver_agent_id\":7,\"receiver_recv_mono_ns\":88,\"receiver_wall_unix_ns\":99,"
       "\"reorder_depth\":3,\"reordered\":true,\"sample_type\":\"stream_rx\"," + kSchema +
           ",\"sender_agent_id\":8,\"sender_send_mono_ns\":77,\"seq\":11," + kSession +
           ",\"stream_id\":2008}",
       15},
      {"stream_tx_summary", vt::make_stream_tx_summary_record(id, 7, 8, 2007, 101),
       "{\"receiver_agent_id\":8,\"sample_type\":\"stream_tx_summary\"," + kSchema +
           ",\"sender_agent_id\":7,\"sent_count\":100," + kSession + ",\"stream_id\":2007}",
       7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.record.size(), c.members) << c.name;
    expect_unsigned_numbers(c.record);
    TempDir dir;
    // A fresh directory per case means the file holds exactly this one line. Explicit limits of
    // zero keep the environment out, and neither limit refuses the record.
    vt::SampleWriter w(dir.file("raw.ndjson"), 0, 0);
    ASSERT_TRUE(w.open());
    ASSERT_TRUE(w.write(c.record));
    EXPECT_EQ(read_file(dir.file("raw.ndjson")), c.line + "\n") << c.name;
  }
}

TEST(RawRecords, EdgeValues) {
  const vt::SessionId id = fixture_id();
  // A dwell larger than the measured total: rtt 0, total and dwell kept.
  const auto late = vt::make_echo_rtt_record(id, 1, 2, 1001, 1, 1000, 1400, 900, 0, 0);
  // Total is recv−send, 1400−1000 = 400; dwell 900 exceeds it.
  EXPECT_EQ(late["rtt_total_ns"], 400u);
  EXPECT_EQ(late["reflector_dwell_ns"], 900u);
  // rtt clamps to 0 instead of wrapping below zero.
  EXPECT_EQ(late["rtt_ns"], 0u);
  // Sent late or early.
  EXPECT_EQ(vt::make_scheduler_lag_record(id, 1, 500, 400)["lag_ns"], 0u);
  // Equal times also give 0.
  EXPECT_EQ(vt::make_scheduler_lag_record(id, 1, 500, 500)["lag_ns"], 0u);
  // No stream probe sent.
  EXPECT_EQ(vt::make_stream_tx_summary_record(id, 1, 2, 2001, 1)["sent_count"], 0u);
  // Every type other than an echo request is reported as a stream probe; an empty error text
  // becomes "send failed".
  for (const auto type : {vt::MessageType::StreamProbe, vt::MessageType::Hello,
                          static_cast<vt::MessageType>(99)}) {
    // Empty host, port 0 and wall 0 are accepted as given; only the error text is replaced.
    const auto r = vt::make_send_error_record(id, 1, 2, "", 0, 2001, 5, type, 0, "", 0);
    EXPECT_EQ(r["message_type"], "stream_probe");
    EXPECT_EQ(r["error"], "send failed");
    EXPECT_EQ(r["seq"], 5u);
  }
  // Extreme values stay unsigned 64-bit.
  const auto big = vt::make_stream_rx_record(id, UINT32_MAX, 0, UINT32_MAX, UINT64_MAX, UINT64_MAX,
                                             0, UINT64_MAX, 65535, true, false, 0);
  // UINT64_MAX must print as an exact integer, not as a double or a signed value.
  EXPECT_NE(big.dump().find("\"seq\":18446744073709551615"), std::string::npos);
  expect_unsigned_numbers(big);
}

TEST(RawRecords, WritersStampAndWriteOnce) {
  TempDir dir;
  const vt::SessionId id = fixture_id();
  vt::SampleWriter w(dir.file("raw.ndjson"), 0, 0);
  ASSERT_TRUE(w.open());

  // Clock reads on both sides of the call bound the wall time the helper stamps.
  const std::uint64_t before = vt::Clock::unix_now_ns();
  vt::write_send_error(w, id, 3, 4, "peer.example", 5000, 2003, 9, vt::MessageType::StreamProbe, 100,
                       "WSAError 90");
  const std::uint64_t after = vt::Clock::unix_now_ns();
  vt::write_scheduler_lag(w, id, 3, 10, 25);
  bool once = false;
  // The first call writes and sets the flag.
  vt::write_stream_tx_summary(w, once, id, 3, 4, 2003, 9);
  EXPECT_TRUE(once);
  // The flag blocks this call, so the third line still carries 9, not 50.
  vt::write_stream_tx_summary(w, once, id, 3, 4, 2003, 50);  // a second call writes nothing

  const auto lines = read_lines(dir.file("raw.ndjson"));
  ASSERT_EQ(lines.size(), 3u);
  const auto err = nlohmann::json::parse(lines[0]);
  const std::uint64_t wall = err.at("wall_unix_ns").get<std::uint64_t>();
  EXPECT_GE(wall, before);
  EXPECT_LE(wall, after);
  // Rebuilding with the stamped wall proves the helper writes exactly the builder's line.
  EXPECT_EQ(lines[0], vt::make_send_error_record(id, 3, 4, "peer.example", 5000, 2003, 9,
                                                 vt::MessageType::StreamProbe, 100, "WSAError 90", wall)
                          .dump());
  EXPECT_EQ(lines[1], vt::make_scheduler_lag_record(id, 3, 10, 25).dump());
  // Argument 9 gives sent_count 8 in the written line.
  EXPECT_EQ(lines[2], vt::make_stream_tx_summary_record(id, 3, 4, 2003, 9).dump());

  // The once-flag holds even when the writer refused the first attempt.
  vt::SampleWriter full(dir.file("full.ndjson"), 0, UINT64_MAX);
  ASSERT_TRUE(full.open());
  bool flag = false;
  vt::write_stream_tx_summary(full, flag, id, 3, 4, 2003, 9);
  vt::write_stream_tx_summary(full, flag, id, 3, 4, 2003, 9);
  // The first refused write still sets the flag, so the second call never reaches the writer and
  // only one drop is counted.
  EXPECT_EQ(full.dropped, 1u);
}

}  // namespace
