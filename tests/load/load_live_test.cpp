/*
 * Tests the live progress figures of a load run. live_load_row turns cumulative packet counts and
 * byte counts since the previous row into per-second rates and a cumulative loss percentage.
 * LoadLiveSink takes counts through note_sent and note_recv_pkts and, between start and stop,
 * writes one newline-delimited JSON line per second to a file. The tests pin the numbers as
 * number_text prints them, the line format and timing, a repeated stop, and a sink that is never
 * started or cannot open its file.
 */
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/number_text.hpp"
#include "load/load_runner.hpp"
#include "support/process.hpp"

namespace {

TEST(LiveLoadRow, RatesOfTheIntervalAndCumulativeLoss) {
  struct Case {
    std::string name;
    std::uint64_t sent, recv, sent_bytes, prev_sent, prev_bytes;
    double seconds;
    std::vector<std::string> texts;  // sent_pps, recv_pps, sent_mbps, recv_mbps, loss_pct
  };
  // Example traced: 10 − 5 = 5 packets in 1 s is 5 pps, and 1250 − 625 = 625 bytes is 5000 bits,
  // so 0.005 Mbps. Loss is cumulative, 1 − 9/10 = 10 %, and both received rates are the sent ones
  // scaled by 0.9. With received above sent, loss is 0 and received rates equal the sent ones; a
  // second count of 0 or below is treated as 1.
  const std::vector<Case> cases = {
      {"example", 10, 9, 1250, 5, 625, 1.0, {"5", "4.5", "0.005", "0.0045", "10"}},
      {"no packets", 0, 0, 0, 0, 0, 1.0, {"0", "0", "0", "0", "100"}},
      {"received above sent", 4, 9, 5064, 0, 0, 2.0, {"2", "2", "0.020256", "0.020256", "0"}},
      {"seconds 0 taken as 1", 10, 9, 1250, 5, 625, 0.0, {"5", "4.5", "0.005", "0.0045", "10"}},
      {"negative seconds taken as 1", 10, 10, 1250, 5, 625, -3.0, {"5", "5", "0.005", "0.005", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vt::LiveLoadRow row = vt::live_load_row(c.sent, c.recv, c.sent_bytes, c.prev_sent, c.prev_bytes, c.seconds);
    // Comparing number_text strings also pins how whole numbers print, "5" and not "5.0".
    const std::vector<std::string> got = {vt::number_text(row.sent_pps), vt::number_text(row.recv_pps),
                                          vt::number_text(row.sent_mbps), vt::number_text(row.recv_mbps),
                                          vt::number_text(row.loss_pct)};
    EXPECT_EQ(got, c.texts);
  }
}

TEST(LoadLiveSink, WritesOneLinePerSecondUntilStopped) {
  testsupport::TempDir dir;
  const std::string path = dir.file("live.ndjson");
  {
    // Two packets sent and one received before start give the 50 % loss on every line. Loss stays
    // cumulative while the per-second rates of later lines fall to 0, since nothing new is noted.
    vt::LoadLiveSink sink(path);
    sink.note_sent(1266);
    sink.note_sent(1266);
    sink.note_recv_pkts(1, 1266);
    sink.start();
    // 2.5 s of running still yields three lines, the third more than 0.9 s after the second, as
    // the checks below require.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    sink.stop();
    // A second stop must do nothing harmful.
    sink.stop();
  }
  const auto lines = testsupport::read_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  // Only the first line carries the noted counts; each later line must match idle, where all four
  // rates print as 0.
  const std::regex first(
      R"(\{"schema":"vantorel.load_progress.v1","type":"load_progress","t_s":([0-9.e+-]+),"sent_pps":[0-9.e+-]+,"recv_pps":[0-9.e+-]+,"sent_mbps":[0-9.e+-]+,"recv_mbps":[0-9.e+-]+,"rate_layer":"l1_wire","loss_pct":50\})");
  const std::regex idle(
      R"(\{"schema":"vantorel.load_progress.v1","type":"load_progress","t_s":([0-9.e+-]+),"sent_pps":0,"recv_pps":0,"sent_mbps":0,"recv_mbps":0,"rate_layer":"l1_wire","loss_pct":50\})");
  std::vector<double> t;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, i == 0 ? first : idle)) << lines[i];
    t.push_back(std::stod(m[1].str()));
  }
  // t_s counts seconds from start; gaps above 0.9 s mean one line per second, not one per noted
  // packet.
  EXPECT_GT(t[0], 0.9);
  EXPECT_GT(t[1] - t[0], 0.9);
  EXPECT_GT(t[2] - t[1], 0.9);
}

// A sink destroyed without start, and one whose directory does not exist, must neither throw nor
// create anything on disk.
TEST(LoadLiveSink, HarmlessWithoutThreadOrFile) {
  { vt::LoadLiveSink never_started("unused"); }
  testsupport::TempDir dir;
  const auto path = dir.path() / "missing" / "live.ndjson";
  vt::LoadLiveSink sink(path.string());
  sink.start();
  sink.stop();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
