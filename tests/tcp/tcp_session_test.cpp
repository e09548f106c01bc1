// The measurement exchange between vt::run_tcp_client and a server on 127.0.0.1.

#include "tcp/tcp_session.hpp"

#include <climits>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/number_text.hpp"
#include "support/process.hpp"
#include "tcp/tcp_throughput.hpp"
#include "tcp_test_servers.hpp"

namespace {

using tcptest::ScriptedServer;
using tcptest::ServerThread;

// Fixed TCP ports: each test draws from its own block of tcptest::kBlock ports.
constexpr int kPortsShortRun = 24862;
constexpr int kPortsNoRounds = 24864;
constexpr int kPortsUnknownRole = 24866;
constexpr int kPortsLostReply = 24868;
constexpr int kPortsProbeOnly = 24870;
constexpr int kPortsSeries = 24874;

constexpr std::uint64_t kBlockBytes = 65536;

struct ProgressLine {
  std::string t_s, up, down, rtt;
};

// Splits a progress line into its four number texts; false when the line has another form.
bool parse_progress_line(const std::string& line, ProgressLine* out) {
  static const std::regex form(
      R"(^\{"schema":"vantorel\.tcp_progress\.v1","type":"tcp_progress","t_s":([^,]+),"up_mbps":([^,]+),)"
      R"("down_mbps":([^,]+),"rtt_ms":([^,}]+)\}$)");
  std::smatch m;
  if (!std::regex_match(line, m, form)) return false;
  *out = {m[1], m[2], m[3], m[4]};
  return true;
}

TEST(TcpExchange, ShortRunMeasuresAllThreePhasesAndStreamsProgress) {
  ServerThread server(kPortsShortRun);
  ASSERT_TRUE(server.listening());
  testsupport::TempDir dir;
  const std::string live = dir.file("progress.ndjson");

  const vt::TcpResult r = vt::run_tcp_client("127.0.0.1", server.port(), 1000, 5, live);

  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.rtt_measured && r.up_measured && r.down_measured);
  EXPECT_EQ(r.duration_ms, 1000u);
  EXPECT_EQ(r.rtt_samples, 5u);
  EXPECT_GT(r.rtt_p50_ms, 0.0);
  EXPECT_GT(r.up_bytes, 0u);
  EXPECT_EQ(r.up_bytes % kBlockBytes, 0u);  // the server counted every block the client sent
  EXPECT_GT(r.up_mbps, 0.0);
  EXPECT_GT(r.down_bytes, 0u);
  EXPECT_EQ(r.down_bytes % kBlockBytes, 0u);
  EXPECT_GT(r.down_mbps, 0.0);
  ASSERT_EQ(r.up_series_mbps.size(), 1u);
  ASSERT_EQ(r.down_series_mbps.size(), 1u);
  EXPECT_GT(r.up_series_mbps[0], 0.0);
  EXPECT_GT(r.down_series_mbps[0], 0.0);

  // Progress: no line before the first upload value (the probe phase alone writes none), and the
  // last line carries the final values.
  const auto lines = testsupport::read_lines(live);
  ASSERT_GE(lines.size(), 2u);
  std::vector<ProgressLine> parsed(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(parse_progress_line(lines[i], &parsed[i])) << lines[i];
  }
  EXPECT_EQ(parsed.front().up, vt::number_text(r.up_series_mbps[0]));
  EXPECT_EQ(parsed.front().down, "0");
  EXPECT_EQ(parsed.front().rtt, vt::number_text(r.rtt_p50_ms));
  EXPECT_GE(std::stod(parsed.front().t_s), 1.0);
  EXPECT_EQ(parsed.back().up, vt::number_text(r.up_series_mbps.back()));
  EXPECT_EQ(parsed.back().down, vt::number_text(r.down_series_mbps.back()));
  EXPECT_EQ(parsed.back().rtt, vt::number_text(r.rtt_p50_ms));
}

TEST(TcpExchange, NoProbeRoundsLeavesTheRoundTripEmpty) {
  ServerThread server(kPortsNoRounds);
  ASSERT_TRUE(server.listening());
  const vt::TcpResult r = vt::run_tcp_client("127.0.0.1", server.port(), 1000, 0, "");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.rtt_measured);  // no rounds were asked for: nothing is missing
  EXPECT_EQ(r.rtt_samples, 0u);
  EXPECT_EQ(r.rtt_p50_ms, 0.0);
  EXPECT_GT(r.up_bytes, 0u);
  EXPECT_GT(r.down_bytes, 0u);
  EXPECT_EQ(r.up_series_mbps.size(), 1u);  // filled without a live sink too
  EXPECT_EQ(r.down_series_mbps.size(), 1u);
}

TEST(TcpExchange, UnknownRoleGetsNoAnswerAndTheNextConnectionIsServed) {
  ServerThread server(kPortsUnknownRole);
  ASSERT_TRUE(server.listening());

  auto stranger = vt::tcp_connect("127.0.0.1", server.port(), 2000);
  ASSERT_NE(stranger, nullptr);
  const std::uint8_t unknown[2] = {'X', 0x07};
  ASSERT_TRUE(stranger->send_all(unknown, 1));
  std::uint8_t buffer[4] = {};
  EXPECT_LE(stranger->recv(buffer, sizeof(buffer), 3000), 0);  // closed without a byte

  auto prober = vt::tcp_connect("127.0.0.1", server.port(), 2000);
  ASSERT_NE(prober, nullptr);
  const std::uint8_t probe[2] = {vt::kTcpRoleProbe, 0x07};
  ASSERT_TRUE(prober->send_all(probe, sizeof(probe)));
  ASSERT_EQ(prober->recv(buffer, 1, 3000), 1);
  EXPECT_EQ(buffer[0], 0x07);
}

TEST(TcpExchange, LostUploadReplyKeepsTheClientsSeries) {
  ScriptedServer server(kPortsLostReply,
                        {tcptest::serve_for_real, tcptest::drain_without_reply, tcptest::serve_for_real});
  ASSERT_TRUE(server.listening());
  const vt::TcpResult r = vt::run_tcp_client("127.0.0.1", server.port(), 1000, 3, "");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.rtt_samples, 3u);
  EXPECT_FALSE(r.up_measured);
  EXPECT_EQ(r.up_bytes, 0u);
  EXPECT_EQ(r.up_mbps, 0.0);
  ASSERT_EQ(r.up_series_mbps.size(), 1u);
  EXPECT_GT(r.up_series_mbps[0], 0.0);
  EXPECT_GT(r.down_bytes, 0u);
}

// The bulk connections are closed at once: the upload's reply never comes, while the download
// asked for its stream and received 0 bytes, which is a measurement.
TEST(TcpExchange, OnlyTheProbePhaseGetsThroughAndStillCounts) {
  ScriptedServer server(kPortsProbeOnly, {tcptest::serve_for_real, tcptest::close_at_once, tcptest::close_at_once});
  ASSERT_TRUE(server.listening());
  const vt::TcpResult r = vt::run_tcp_client("127.0.0.1", server.port(), 1000, 4, "");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.rtt_measured);
  EXPECT_FALSE(r.up_measured);
  EXPECT_TRUE(r.down_measured);
  EXPECT_EQ(r.rtt_samples, 4u);
  EXPECT_GT(r.rtt_p50_ms, 0.0);
  EXPECT_EQ(r.up_bytes, 0u);
  EXPECT_EQ(r.up_mbps, 0.0);
  EXPECT_EQ(r.down_bytes, 0u);
  EXPECT_EQ(r.down_mbps, 0.0);
  EXPECT_TRUE(r.up_series_mbps.empty());
  EXPECT_TRUE(r.down_series_mbps.empty());
}

// A value at the first block after each full second, and one for the rest only when it spans
// more than half a second. The durations keep 0.3 s from that edge, so a block that comes late
// on a loaded machine does not move a value across it.
TEST(TcpExchange, SeriesCountTheLastPartialSecondOnlyPastHalfASecond) {
  ServerThread server(kPortsSeries);
  ASSERT_TRUE(server.listening());
  const struct {
    std::uint32_t duration_ms;
    std::size_t values;
  } cases[] = {{2200, 2}, {2800, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration_ms);
    const vt::TcpResult r = vt::run_tcp_client("127.0.0.1", server.port(), c.duration_ms, 1, "");
    EXPECT_EQ(r.up_series_mbps.size(), c.values);
    EXPECT_EQ(r.down_series_mbps.size(), c.values);
  }
}

TEST(TcpGoodput, MegabitsPerSecondOfPayload) {
  const struct {
    std::uint64_t bytes, ns;
    double mbps;
  } cases[] = {
      {1'250'000, 1'000'000'000, 10.0},
      {65536, 1'000'000, 524.288},
      {0, 1'000'000'000, 0.0},
      {1'250'000, 0, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(vt::goodput_mbps(c.bytes, c.ns), c.mbps) << c.bytes << " bytes over " << c.ns << " ns";
  }
}

TEST(TcpWire, HeadersRepliesAndTheBulkWaitBound) {
  const auto header = vt::encode_bulk_header(vt::kTcpRoleUpload, 0x01020304u);
  EXPECT_EQ(header, (std::array<std::uint8_t, 5>{0x55, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(vt::read_u32_be(header.data() + 1), 0x01020304u);

  const auto reply = vt::encode_upload_reply(0x0102030405060708ull, 0xF0E0D0C0B0A09080ull);
  EXPECT_EQ(reply[0], 0x01);
  EXPECT_EQ(reply[15], 0x80);
  EXPECT_EQ(vt::read_u64_be(reply.data()), 0x0102030405060708ull);
  EXPECT_EQ(vt::read_u64_be(reply.data() + 8), 0xF0E0D0C0B0A09080ull);

  const struct {
    std::uint32_t duration_ms;
    int wait_ms;
  } waits[] = {{0, 5000}, {1000, 6000}, {2'147'478'647u, INT_MAX}, {2'147'478'648u, INT_MAX}, {UINT32_MAX, INT_MAX}};
  for (const auto& w : waits) EXPECT_EQ(vt::bulk_wait_ms(w.duration_ms), w.wait_ms) << w.duration_ms;
}

TEST(TcpLive, ProgressLineForm) {
  EXPECT_EQ(vt::tcp_progress_line(1.5, 12, 0.000123, 1234567),
            "{\"schema\":\"vantorel.tcp_progress.v1\",\"type\":\"tcp_progress\",\"t_s\":1.5,\"up_mbps\":12,"
            "\"down_mbps\":0.000123,\"rtt_ms\":1.23457e+06}");
}

TEST(TcpLive, PathChoice) {
  const struct {
    const char* live;
    const char* env;  // null: VT_TCP_LIVE unset
    const char* out;
    const char* path;
  } cases[] = {
      {"", nullptr, "results/run1.json", ""},
      {"", "0", "results/run1.json", ""},
      {"", "1", "results/run1.json", "results/tcp_progress.ndjson"},
      {"", "1", "run1.json", "tcp_progress.ndjson"},
      {"", "1", "/a/b/c.json", "/a/b/tcp_progress.ndjson"},
      {"", "1", "a\\b.json", "tcp_progress.ndjson"},  // a backslash is part of a file name here
      {"", "live.ndjson", "results/run1.json", "live.ndjson"},
      {"mine.ndjson", "1", "results/run1.json", "mine.ndjson"},
      {"mine.ndjson", nullptr, "run1.json", "mine.ndjson"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vt::tcp_live_path(c.live, c.env, c.out), c.path)
        << "live '" << c.live << "' env " << (c.env ? c.env : "(unset)") << " out " << c.out;
  }
}

}  // namespace
