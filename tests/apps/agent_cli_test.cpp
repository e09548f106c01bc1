// tolvix-agent's command line: usage text, option checks and exit codes.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/udp_socket.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace {

using testsupport::run_program;

// Fixed ports of this file: each use draws from its own block of kPortBlock ports (tests run in
// parallel), skipping ports that something else holds. The blocks lie below the range the system
// hands out to sockets bound to port 0.
constexpr int kPortBlock = 4;
// Each block starts kPortBlock (4) after the previous one, so the five blocks 24600..24619 never
// overlap.
constexpr int kPortsAcceptId = 24600;
constexpr int kPortsAcceptLeadingZeros = 24604;
constexpr int kPortsInUse = 24608;
constexpr int kPortsInitiatorInUse = 24612;
constexpr int kPortsInitiatorPeer = 24616;


// The exact text expected on standard output for --help and for every usage error.
const char* const kUsage =
    "Usage:\n"
    "  tolvix-agent responder --listen IP:PORT --agent-id ID --agent-name NAME --out PATH\n"
    "  tolvix-agent initiator --config PATH\n"
    "\n"
    "Options:\n"
    "  --help                 Show this help\n"
    "  --listen IP:PORT       UDP listen address for responder\n"
    "  --agent-id ID          Numeric agent id\n"
    "  --agent-name NAME      Human-readable agent name\n"
    "  --out PATH             Raw NDJSON output path\n"
    "  --config PATH          session_config.v1.json path\n";

// Printed on standard error, ahead of the usage, when the id is not a plain decimal in the 32-bit
// range without zero.
const char* const kBadId = "tolvix-agent: invalid --agent-id (must be 1..4294967295)\n";

std::string listen_on(int port) { return "127.0.0.1:" + std::to_string(port); }

// Every case prints the usage and nothing on standard error. The code is 0 when --help appears
// anywhere, even where an option's value is expected. A missing or bad command, a missing value, a
// listen address without a host or numeric port, or an empty or missing --out gives 1.
TEST(AgentCli, HelpAndUsageErrors) {
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{}, 1},
      {{"--help"}, 0},
      {{"responder", "--listen", "0.0.0.0:39090", "--help"}, 0},
      {{"responder", "--agent-name", "--help"}, 0},  // also as an option's value
      {{"status"}, 1},
      {{"status", "--help"}, 0},
      {{"initiator"}, 1},
      {{"initiator", "--config", ""}, 1},
      {{"initiator", "--config"}, 1},  // the last argument names no value
      {{"responder", "--agent-id", "5", "--listen", "39090", "--out", "x.ndjson"}, 1},
      {{"responder", "--agent-id", "5", "--listen", "h:0", "--out", "x.ndjson"}, 1},
      {{"responder", "--agent-id", "5", "--listen", "", "--out", "x.ndjson"}, 1},
      {{"responder", "--agent-id", "5", "--out", "x.ndjson"}, 1},
      {{"responder", "--agent-id", "5", "--listen", "127.0.0.1:24000"}, 1},
      {{"responder", "--agent-id", "5", "--listen", "127.0.0.1:24000", "--out", ""}, 1},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    // Each run is given 20 seconds.
    const auto r = run_program("tolvix-agent", c.args, {}, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, c.code) << shown;
    EXPECT_EQ(r.out, kUsage) << shown;
    EXPECT_EQ(r.err, "") << shown;
  }
}

TEST(AgentCli, InvalidAgentIdPrintsItsLineBeforeTheUsage) {
  // The rejected ids are zero, one past the 32-bit maximum, a trailing letter, an explicit sign,
  // an empty value, a leading space, and a value too large even for 64 bits.
  const std::vector<std::string> ids = {"0", "4294967296", "12a", "-5", "+5", "", " 5",
                                        "99999999999999999999999"};
  for (const auto& id : ids) {
    const auto r = run_program("tolvix-agent",
                               {"responder", "--listen", "127.0.0.1:24000", "--agent-id", id,
                                "--out", "x.ndjson"},
                               {}, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 1) << id;
    EXPECT_EQ(r.err, kBadId) << id;
    EXPECT_EQ(r.out, kUsage) << id;
  }
  // A missing id fails through its default, before --listen is looked at.
  const auto r = run_program("tolvix-agent", {"responder"}, {}, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kBadId);
  EXPECT_EQ(r.out, kUsage);
}

// Accepted ids reach the responder, which binds and then fails to open a log below a regular
// file: exit code 3, nothing printed.
TEST(AgentCli, LargestIdAndLeadingZerosAreAcceptedAndAnUnopenableLogGivesThree) {
  testsupport::TempDir dir;
  testsupport::write_file(dir.file("plain"), "x");
  // "plain" is a regular file, so no directory can be made below it, and opening the log fails
  // after the bind succeeds.
  const std::string out = dir.file("plain") + "/logs/raw.ndjson";
  const struct {
    const char* id;
    int port;
  } cases[] = {{"4294967295", kPortsAcceptId}, {"007", kPortsAcceptLeadingZeros}};
  for (const auto& c : cases) {
    // A result of 0 means every port in the block was taken.
    const int port = testsupport::free_udp_port_in_block(c.port, kPortBlock);
    ASSERT_NE(port, 0);
    const auto r = run_program("tolvix-agent",
                               {"responder", "--listen", listen_on(port), "--agent-id", c.id,
                                "--agent-name", "", "--out", out},
                               {}, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 3) << c.id;
    EXPECT_EQ(r.out, "") << c.id;
    EXPECT_EQ(r.err, "") << c.id;
  }
}

TEST(AgentCli, ResponderOnAPortInUseGivesTwo) {
  int port = 0;
  // The holder keeps the port bound until the test ends, so the responder's bind fails and it
  // exits with 2.
  const auto holder = testsupport::hold_udp_port_in_block(kPortsInUse, kPortBlock, &port);
  ASSERT_TRUE(holder);
  testsupport::TempDir dir;
  const auto r = run_program("tolvix-agent",
                             {"responder", "--listen", listen_on(port), "--agent-id", "1",
                              "--out", dir.file("raw.ndjson")},
                             {}, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// Builds a one-second session config. raw_log is pasted between quotes as is, so the path must not
// contain a quote or a backslash.
std::string initiator_config(int listen_port, int peer_port, const std::string& raw_log) {
  return R"({"duration_sec":1,"local_agent":{"id":1,"listen_ip":"127.0.0.1","listen_port":)" +
         std::to_string(listen_port) + R"(},"peer_agent":{"id":2,"host":"127.0.0.1","port":)" +
         std::to_string(peer_port) + R"(},"output":{"raw_log_path":")" + raw_log + R"("}})";
}

TEST(AgentCli, InitiatorFailuresGiveTheirCodesSilently) {
  testsupport::TempDir dir;
  testsupport::write_file(dir.file("not-json.json"), "{ nope");
  testsupport::write_file(dir.file("array.json"), "[1, 2]");
  testsupport::write_file(dir.file("bad-member.json"), R"({"duration_sec": "30"})");
  // A missing file, malformed JSON, a root that is not an object, and a member of the wrong type
  // each end with 1 and print nothing.
  for (const char* name : {"missing.json", "not-json.json", "array.json", "bad-member.json"}) {
    const auto r = run_program("tolvix-agent", {"initiator", "--config", dir.file(name)}, {},
                               std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 1) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, "") << name;
  }

  // Local port in use: 2.
  int in_use = 0;
  const auto holder = testsupport::hold_udp_port_in_block(kPortsInitiatorInUse, kPortBlock, &in_use);
  ASSERT_TRUE(holder);
  int peer_port = 0;
  // The peer's port is held by the test itself, so it can later check what the initiator sent
  // there.
  const auto peer = testsupport::hold_udp_port_in_block(kPortsInitiatorPeer, kPortBlock, &peer_port);
  ASSERT_TRUE(peer);
  testsupport::write_file(dir.file("in-use.json"),
                          initiator_config(in_use, peer_port, dir.file("raw.ndjson")));
  auto r = run_program("tolvix-agent", {"initiator", "--config", dir.file("in-use.json")}, {},
                       std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out + r.err, "");

  // Raw log below a regular file: 3, and no Hello goes out.
  testsupport::write_file(dir.file("plain"), "x");
  testsupport::write_file(dir.file("bad-log.json"),
                          initiator_config(0, peer_port, dir.file("plain") + "/raw.ndjson"));
  r = run_program("tolvix-agent", {"initiator", "--config", dir.file("bad-log.json")}, {},
                  std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out + r.err, "");
  std::vector<std::uint8_t> buf(65536);
  // An empty receive on the peer shows the initiator failed on its log before sending a Hello.
  EXPECT_EQ(peer->recv_from(buf.data(), buf.size(), nullptr, nullptr, 300), -2);
}

}  // namespace
