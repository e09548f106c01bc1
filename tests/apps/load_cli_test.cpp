// tolvix-load's command line: usage, option checks and exit codes, the responder mode, the live
// stream path, the report correction, and a short loopback run.

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/number_text.hpp"
#include "load/load_runner.hpp"
#include "load/load_test_ports.hpp"
#include "net/udp_socket.hpp"
#include "support/address_space.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using testsupport::Process;
using testsupport::read_file;
using testsupport::run_program;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::udp_port_bound;
using testsupport::write_file;

const char* const kProgram = "tolvix-load";

// Fixed ports of this file: each use draws from its own block of kPortBlock ports, skipping ports
// that something else holds.
constexpr int kPortBlock = 4;
constexpr int kPortsResponderSigint = 24760;
constexpr int kPortsResponderSigterm = 24764;
constexpr int kPortsResponderInUse = 24768;
constexpr int kPortsHostileResponder = 24772;
constexpr int kPortsHostileSender = 24776;
constexpr int kPortsLiveListen = 24780;
constexpr int kPortsRecordListen = 24784;
constexpr int kPortsInitiatorSender = 24788;
constexpr int kPortsTwoWayPair = 24792;  // 8 ports: four of them for the pair
constexpr int kPortsOutOfMemoryResponder = 24832;
constexpr int kPortsOutOfMemorySender = 24836;

const std::string kUsage =
    "Usage:\n"
    "  tolvix-load loopback --out PATH [options]   self-contained loopback load test\n"
    "  tolvix-load responder --listen IP:PORT      peer-side load responder (run on the peer)\n"
    "  tolvix-load bidir --peer IP:PORT --out PATH [--forward-out PATH]   coordinator side\n"
    "  tolvix-load bidir-peer --out PATH [--forward-out PATH]            peer side (NAT-friendly)\n"
    "  tolvix-load recompute --report PATH --forward-record PATH [--out PATH]\n"
    "                                          correct a report's loss with the peer's record\n"
    "  tolvix-load scenario --report PATH --out PATH [--report-peer PATH] [--caps PATH]\n"
    "                                          export a neutral WAN-emulator replay scenario\n"
    "  tolvix-load device-scenario --report PATH --out PATH [--report-peer PATH]\n"
    "                                          export the emulator's native scenario.json\n"
    "\n"
    "Options (loopback):\n"
    "  --out PATH              load_report.v2 JSON output path\n"
    "  --max-mbps N            ramp ceiling, L1 wire Mbps (default 50)\n"
    "  --start-mbps N          ramp floor, L1 wire Mbps (default 1)\n"
    "  --duration SEC          working-point characterization seconds (default 5)\n"
    "  --level-dwell-ms MS     per ramp level dwell (default 1000)\n"
    "  --packet-bytes N        UDP datagram payload size, >=50 (default 1200); on-wire L1 = N+66 B/pkt "
    "(untagged Ethernet)\n"
    "  (reported Mbps are L1 wire rate = datagram + IP/UDP/Eth/FCS/preamble/IFG; payload/L2/L3 in the report)\n"
    "  --work-percent P        working load = P% of capacity (default: auto, just below knee)\n"
    "  --refine-iters N        capacity bisection rounds near the knee (default 4; 0 = off)\n"
    "  --refine-dwell-ms MS    per refinement probe hold (0 = max(level-dwell, 4000))\n";

RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
              std::chrono::seconds timeout = std::chrono::seconds(60)) {
  return run_program(kProgram, args, env, timeout);
}

std::string shown(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

std::string bad_value(const std::string& option, const std::string& text) {
  return "tolvix-load: bad value for " + option + ": '" + text + "'\n";
}

std::string corrected_line(const std::string& out, std::uint64_t count) {
  return "tolvix-load: corrected " + out + " to forward truth (" + std::to_string(count) +
         " peer-received working packets)\n";
}

// ---- misuse ----

struct MisuseCase {
  std::vector<std::string> args;
  int code;
  std::string out;
  std::string err;
};

TEST(LoadCli, UsageAndRequiredOptions) {
  const std::vector<MisuseCase> cases = {
      {{}, 1, kUsage, ""},
      {{"loopback", "--help"}, 0, kUsage, ""},
      {{"recompute", "--report", "--help"}, 0, kUsage, ""},
      {{"loopback"}, 1, kUsage, ""},
      {{"loopback", "--out"}, 1, kUsage, ""},  // the last argument names no value
      {{"loopback", "--out", ""}, 1, kUsage, ""},
      {{"nosuch", "--out", "r.json"}, 1, kUsage, ""},
      {{"initiator", "--peer", "127.0.0.1:9"}, 1, kUsage, ""},
      {{"bidir", "--no-initiate"}, 1, kUsage, ""},  // still needs --out
      {{"responder"}, 1, kUsage, ""},
      {{"responder", "--listen", "127.0.0.1"}, 1, kUsage, ""},
      {{"responder", "--listen", ":9"}, 1, kUsage, ""},
      {{"responder", "--listen", "127.0.0.1:0"}, 1, kUsage, ""},
      {{"responder", "--listen", "127.0.0.1:65536"}, 1, kUsage, ""},
      {{"initiator", "--out", "r.json"}, 1, "", "tolvix-load initiator requires --peer IP:PORT\n"},
      {{"initiator", "--out", "r.json", "--peer", "127.0.0.1:"}, 1, "", "tolvix-load initiator requires --peer IP:PORT\n"},
      {{"bidir", "--out", "r.json"}, 1, "", "tolvix-load bidir requires --peer IP:PORT\n"},
      {{"bidir", "--out", "r.json", "--peer", "nocolon"}, 1, "", "tolvix-load bidir requires --peer IP:PORT\n"},
      {{"recompute"}, 1, "", "tolvix-load recompute requires --report PATH --forward-record PATH\n"},
      {{"recompute", "--report", "r.json"}, 1, "", "tolvix-load recompute requires --report PATH --forward-record PATH\n"},
      {{"recompute", "--forward-record", "f.json"}, 1, "",
       "tolvix-load recompute requires --report PATH --forward-record PATH\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Option values, checked in the order the modes read them. An accepted value shows by the error
// of an option read after it. Every case fails before any socket is opened.
TEST(LoadCli, BadOptionValues) {
  const std::vector<std::string> initiator = {"initiator", "--out", "r.json", "--peer", "127.0.0.1:9"};
  struct Case {
    std::vector<std::string> extra;
    std::string option;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"--sender-port", "0"}, "--sender-port", "0"},
      {{"--sender-port", "65536"}, "--sender-port", "65536"},
      {{"--packet-bytes", "49"}, "--packet-bytes", "49"},
      {{"--packet-bytes", "+1200"}, "--packet-bytes", "+1200"},
      {{"--packet-bytes", " 1200"}, "--packet-bytes", " 1200"},
      {{"--packet-bytes", "1200 "}, "--packet-bytes", "1200 "},
      {{"--packet-bytes", ""}, "--packet-bytes", ""},
      {{"--packet-bytes", "18446744073709551616"}, "--packet-bytes", "18446744073709551616"},
      {{"--packet-bytes", "65535", "--start-mbps", "x"}, "--start-mbps", "x"},
      {{"--start-mbps", " 5", "--max-mbps", "-1"}, "--max-mbps", "-1"},  // strtod skips leading blanks
      {{"--start-mbps", "1000001"}, "--start-mbps", "1000001"},
      {{"--max-mbps", "5abc"}, "--max-mbps", "5abc"},
      {{"--max-mbps", "inf"}, "--max-mbps", "inf"},
      {{"--max-mbps", "nan"}, "--max-mbps", "nan"},
      {{"--max-mbps", "1e999"}, "--max-mbps", "1e999"},
      {{"--max-mbps", ""}, "--max-mbps", ""},
      {{"--max-mbps", "1e3", "--level-dwell-ms", "0"}, "--level-dwell-ms", "0"},
      {{"--max-mbps", "0", "--level-dwell-ms", "86400001"}, "--level-dwell-ms", "86400001"},
      {{"--duration", "4294968"}, "--duration", "4294968"},
      {{"--duration", "0", "--timeline-window-ms", "0"}, "--timeline-window-ms", "0"},
      {{"--duration", "1048576", "--refine-iters", "1001"}, "--refine-iters", "1001"},
      {{"--duration", "4294967", "--timeline-window-ms", "4096", "--refine-iters", "-1"}, "--refine-iters", "-1"},
      {{"--work-percent", "101"}, "--work-percent", "101"},
      {{"--work-percent", "-0.5"}, "--work-percent", "-0.5"},
      {{"--work-percent", "100", "--refine-iters", "x"}, "--refine-iters", "x"},
      {{"--refine-iters", "x", "--work-percent"}, "--refine-iters", "x"},  // a trailing flag means 0
      {{"--refine-iters", "1000", "--refine-dwell-ms", "86400001"}, "--refine-dwell-ms", "86400001"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = initiator;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(shown(args));
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, bad_value(c.option, c.text));
  }

  // The working timeline holds at most 1,048,576 windows: the line names the duration and the
  // window that would make more.
  const auto too_many_windows = [](const std::string& duration, const std::string& window, const std::string& n) {
    return "tolvix-load: --duration " + duration + " s in windows of " + window + " ms makes " + n +
           " timeline windows, more than 1048576\n";
  };
  const std::vector<MisuseCase> timeline = {
      {{"loopback", "--out", "r.json", "--duration", "4294967"}, 2, "",
       too_many_windows("4294967", "1000", "4294967")},
      {{"initiator", "--out", "r.json", "--peer", "127.0.0.1:9", "--duration", "1048577", "--timeline-window-ms",
        "1000"},
       2, "", too_many_windows("1048577", "1000", "1048577")},
      {{"bidir-peer", "--out", "r.json", "--duration", "1049", "--timeline-window-ms", "1"}, 2, "",
       too_many_windows("1049", "1", "1049000")},
      {{"bidir", "--out", "r.json", "--no-initiate", "--duration", "4294967", "--timeline-window-ms", "4095"}, 2, "",
       too_many_windows("4294967", "4095", "1048832")},
  };
  for (const auto& c : timeline) {
    SCOPED_TRACE(shown(c.args));
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }

  // The two-way modes' own options, read before anything is bound.
  const std::vector<MisuseCase> two_way = {
      {{"bidir", "--out", "r.json", "--respond-seconds", "86401"}, 2, "", bad_value("--respond-seconds", "86401")},
      {{"bidir", "--out", "r.json", "--peer", "127.0.0.1:9", "--listen-port", "0"}, 2, "",
       bad_value("--listen-port", "0")},
      {{"bidir-peer", "--out", "r.json", "--no-initiate", "--discover-timeout-ms", "0"}, 2, "",
       bad_value("--discover-timeout-ms", "0")},
      {{"bidir-peer", "--out", "r.json", "--no-initiate", "--peer-responder-port", "70000"}, 2, "",
       bad_value("--peer-responder-port", "70000")},
      {{"loopback", "--out", "r.json", "--out", "s.json", "--packet-bytes", "10"}, 2, "",
       bad_value("--packet-bytes", "10")},
  };
  for (const auto& c : two_way) {
    SCOPED_TRACE(shown(c.args));
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// ---- responder mode ----

// Starts `tolvix-load responder` on 127.0.0.1 at the first free port of the block (with at most
// `limit_kib` KiB of address space, unless 0) and waits for its listening line; null when none
// could be started.
std::unique_ptr<Process> start_responder(int first, const std::filesystem::path& dir, int* port,
                                         const std::map<std::string, std::string>& env = {},
                                         std::uint64_t limit_kib = 0) {
  for (int candidate = first; candidate < first + kPortBlock; ++candidate) {
    if (udp_port_bound(candidate)) continue;
    const std::string listen = "127.0.0.1:" + std::to_string(candidate);
    const std::vector<std::string> args = {"responder", "--listen", listen};
    auto p = limit_kib == 0
                 ? std::make_unique<Process>(testsupport::bin_path(kProgram), args, dir, env)
                 : std::make_unique<Process>("/bin/sh", testsupport::in_address_space(limit_kib, kProgram, args), dir,
                                             env);
    const std::string line = "tolvix-load responder listening on " + listen + "\n";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!p->has_exited() && p->current_stdout() != line && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!p->has_exited() && p->current_stdout() == line) {
      *port = candidate;
      return p;
    }
    p->wait(std::chrono::seconds(1));
  }
  ADD_FAILURE() << "no responder could be started on the ports from " << first;
  return nullptr;
}

TEST(LoadCli, ResponderListensAndEndsOnSigintAndSigterm) {
  const struct {
    int signal;
    int ports;
  } cases[] = {{SIGINT, kPortsResponderSigint}, {SIGTERM, kPortsResponderSigterm}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    TempDir dir;
    int port = 0;
    auto p = start_responder(c.ports, dir.path(), &port);
    ASSERT_TRUE(p);
    EXPECT_TRUE(testsupport::process_holds_udp_port(p->pid(), port));
    p->signal(c.signal);
    const auto r = p->wait(std::chrono::seconds(10));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "tolvix-load responder listening on 127.0.0.1:" + std::to_string(port) + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(LoadCli, ResponderOnAPortInUseCannotBind) {
  int port = 0;
  const auto holder = testsupport::hold_udp_port_in_block(kPortsResponderInUse, kPortBlock, &port);
  ASSERT_TRUE(holder);
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  const auto r = run({"responder", "--listen", listen});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tolvix-load: cannot bind " + listen + "\n");
}

// A load packet as the wire carries it (50-byte big-endian header), with `pad` zero bytes.
std::vector<std::uint8_t> load_packet(std::uint8_t kind, std::uint64_t seq, std::uint16_t level, std::size_t pad,
                                      const char* magic = "VTL1") {
  std::vector<std::uint8_t> b(50 + pad, 0);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(magic[i]);
  b[4] = 1;
  b[5] = kind;
  b[6] = static_cast<std::uint8_t>(pad >> 8);
  b[7] = static_cast<std::uint8_t>(pad);
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  b[40] = static_cast<std::uint8_t>(level >> 8);
  b[41] = static_cast<std::uint8_t>(level);
  return b;
}

// The count of `level` that the responder at `port` answers to a count query numbered `query_seq`
// from `sender` (its pinned peer), once it has worked through what came before; -1 when no answer
// comes within 10 s.
std::int64_t count_query(vt::UdpSocket& sender, int port, std::uint16_t level, std::uint64_t query_seq) {
  const auto packet = load_packet(2, query_seq, level, 0);
  sender.send_to(packet.data(), packet.size(), "127.0.0.1", static_cast<std::uint16_t>(port));
  std::vector<std::uint8_t> reply(2048);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::int64_t got = sender.recv_from(reply.data(), reply.size(), nullptr, nullptr, 100);
    vt::LoadPacket answer;
    if (got > 0 && vt::decode_load_packet(reply.data(), static_cast<std::uint64_t>(got), &answer) &&
        answer.echo_seq == query_seq && answer.level == level) {
      return static_cast<std::int64_t>(answer.count);
    }
  }
  return -1;
}

std::uint64_t status_kib(pid_t pid, const std::string& field) {
  for (const auto& line : testsupport::read_lines("/proc/" + std::to_string(pid) + "/status")) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// The hostile peer's responder: a 32 MiB budget. Under the address sanitizer freed memory waits in
// a quarantine (256 MiB by default) before it is used again, and the responder frees and grows
// bitmaps as levels give theirs back, so its quarantine is kept small.
std::map<std::string, std::string> hostile_responder_env() {
  std::map<std::string, std::string> env{{"VT_LOAD_RECV_MAX_BYTES", "33554432"}};
#if defined(__SANITIZE_ADDRESS__)
  const char* inherited = std::getenv("ASAN_OPTIONS");
  const std::string options = inherited == nullptr ? "" : inherited;
  env["ASAN_OPTIONS"] = options + (options.empty() ? "" : ":") + "quarantine_size_mb=16";
#endif
  return env;
}

// A peer that pins the responder and then sends what it likes: numbers near 2^64 - 1 and 2^26, a
// new level in every packet, repeats and lower copies, garbage and wrong magic. The responder's
// bitmaps share one budget, so it stays small. With 32 MiB, one level's bitmap of 2^26 fits
// beside the whole run's sets, so every new level takes the bitmap of the one before; but only
// until the levels' bitmaps have grown by 4 times the budget in the run: after that nothing new is
// recorded until the peer starts a new run. It still answers, and ends cleanly on SIGTERM.
TEST(LoadCli, ResponderUnderHostilePacketsStaysBounded) {
  TempDir dir;
  int port = 0;
  auto p = start_responder(kPortsHostileResponder, dir.path(), &port, hostile_responder_env());
  ASSERT_TRUE(p);
  int sender_port = 0;
  const auto sender = testsupport::hold_udp_port_in_block(kPortsHostileSender, kPortBlock, &sender_port);
  ASSERT_TRUE(sender);
  const auto send = [&](const std::vector<std::uint8_t>& b) {
    sender->send_to(b.data(), b.size(), "127.0.0.1", static_cast<std::uint16_t>(port));
  };
  for (std::uint64_t seq = 1; seq <= 8; ++seq) send(load_packet(0, seq, 0, 0));  // pins this sender

  const std::vector<std::uint8_t> garbage(700, 0xA5);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::uint64_t n = 0;
  std::vector<std::uint8_t> reply(65536);
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 200; ++i, ++n) {
      const auto level = static_cast<std::uint16_t>(n);
      const std::uint64_t near_top = ~std::uint64_t{0} - (n % 1000);
      const std::uint64_t near_2_26 = (std::uint64_t{1} << 26) - (n % 64);
      send(load_packet(0, near_2_26, level, 0));
      send(load_packet(0, near_2_26, level, 0));      // a repeat
      send(load_packet(1, near_2_26 - 1, level, 0));  // a lower copy, kind 1
      send(load_packet(0, near_top, level, 0));
      send(load_packet(static_cast<std::uint8_t>(n), n + 1, level, 16));
      send(load_packet(2, n, level, 0));  // count query
      send(load_packet(0, 5, level, 0, "VTL2"));
      send(garbage);
    }
    // Keep the socket's receive queue from filling with replies.
    while (sender->recv_from(reply.data(), reply.size(), nullptr, nullptr, 0) >= 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(p->has_exited());
  const std::uint64_t peak_kib = status_kib(p->pid(), "VmHWM");
  RecordProperty("responder_peak_rss_kib", std::to_string(peak_kib));
  EXPECT_LT(peak_kib, 256u * 1024u) << "packets sent: " << n * 8;

  // The count of a level after a data packet with a number it never had: the answer to a query
  // numbered apart from everything above, once the responder has worked through what came before.
  const auto count_after = [&](std::uint64_t seq, std::uint16_t level) {
    send(load_packet(0, seq, level, 0));
    return count_query(*sender, port, level, 0xC0FFEE);
  };
  constexpr std::uint16_t kLevel = 0xABCD;
  const std::int64_t before = count_after(3, kLevel);
  ASSERT_GE(before, 0) << "no answer";
  EXPECT_EQ(count_after(2, kLevel), before);
  // A new run of the pinned peer starts from nothing.
  EXPECT_EQ(count_after(1, 0), 1);
  EXPECT_EQ(count_after(2, kLevel), 1);

  p->signal(SIGTERM);
  const auto r = p->wait(std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 0);
  // The budget is reached at the first packets, the bound of the run's growth soon after: each is
  // said once for the whole session.
  EXPECT_EQ(r.err,
            "tolvix-load: receive bitmaps reached their budget of 33554432 bytes (VT_LOAD_RECV_MAX_BYTES); sequence "
            "numbers beyond it are not recorded\n"
            "tolvix-load: receive bitmaps grew by their bound of 134217728 bytes for one run (4 times "
            "VT_LOAD_RECV_MAX_BYTES, at least 64 MiB); sequence numbers beyond it are not recorded until the peer "
            "starts a new run\n");
}

// With 300,000 KiB of address space and the default budget of 256 MiB, one number at 2^26 (an
// 8 MiB bitmap) in each of 40 levels runs out of memory before the budget: the levels that found
// no memory record nothing, the line comes once, and the responder goes on answering and recording.
TEST(LoadCli, ResponderWithoutMemoryForBitmapsKeepsServing) {
  if (testsupport::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here";
  TempDir dir;
  int port = 0;
  const auto p = start_responder(kPortsOutOfMemoryResponder, dir.path(), &port, {}, 300000);
  ASSERT_TRUE(p);
  int sender_port = 0;
  const auto sender = testsupport::hold_udp_port_in_block(kPortsOutOfMemorySender, kPortBlock, &sender_port);
  ASSERT_TRUE(sender);
  const auto send = [&](std::uint64_t seq, std::uint16_t level) {
    const auto packet = load_packet(0, seq, level, 0);
    sender->send_to(packet.data(), packet.size(), "127.0.0.1", static_cast<std::uint16_t>(port));
  };

  std::uint64_t refused = 0;
  for (std::uint16_t level = 1; level <= 40; ++level) {
    send(std::uint64_t{1} << 26, level);
    const std::int64_t count = count_query(*sender, port, level, 1);
    ASSERT_TRUE(count == 1 || (count == 0 && level > 1))
        << "level " << level << ": " << count << "; stderr: " << p->current_stderr();
    if (count == 0) ++refused;
  }
  EXPECT_GT(refused, 0u);
  // Recording goes on: a small number of the first level is still recorded.
  send(2, 1);
  EXPECT_EQ(count_query(*sender, port, 1, 1), 2);

  ASSERT_FALSE(p->has_exited());
  p->signal(SIGTERM);
  const auto r = p->wait(std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "tolvix-load responder listening on 127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_EQ(r.err,
            "tolvix-load: out of memory for receive bitmaps; sequence numbers beyond it are not recorded\n");
}

// ---- sessions that fail to set up, the live stream path, the forward record ----

TEST(LoadCli, InitiatorWhoseSenderPortIsTakenCannotBind) {
  int port = 0;
  const auto holder = testsupport::hold_udp_port_in_block(kPortsInitiatorSender, kPortBlock, &port);
  ASSERT_TRUE(holder);
  // Bound on 127.0.0.1: the initiator's 0.0.0.0 bind of the same port fails.
  TempDir dir;
  const auto r = run({"initiator", "--out", dir.file("r.json"), "--peer", "127.0.0.1:9", "--sender-port",
                      std::to_string(port), "--duration", "1", "--level-dwell-ms", "100"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tolvix-load: cannot bind 0.0.0.0:" + std::to_string(port) + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("r.json")));
}

// `bidir` starts its live stream before its responder binds. With the listen port taken the
// session ends at once ("cannot bind", exit 2, no report, no record), and the stream file shows
// where load_live_path put it.
TEST(LoadCli, LiveStreamPathAndBindFailureOfATwoWaySession) {
  int port = 0;
  const auto holder = testsupport::hold_udp_port_in_block(kPortsLiveListen, kPortBlock, &port);
  ASSERT_TRUE(holder);
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  std::filesystem::create_directory(dir.path() / "cwd");
  const std::string report = dir.file("sub/r.json");
  const std::string record = dir.file("sub/fwd.json");
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    std::string out;       // --out
    std::string expected;  // the stream's path, empty for none
  };
  const std::vector<Case> cases = {
      {"VT_LOAD_LIVE=1 beside the report", {}, {{"VT_LOAD_LIVE", "1"}}, report, dir.file("sub/load_progress.ndjson")},
      {"VT_LOAD_LIVE=1 without a directory part", {}, {{"VT_LOAD_LIVE", "1"}}, "r.json",
       dir.file("cwd/load_progress.ndjson")},
      {"VT_LOAD_LIVE=0", {}, {{"VT_LOAD_LIVE", "0"}}, report, ""},
      {"VT_LOAD_LIVE=path", {}, {{"VT_LOAD_LIVE", dir.file("env.ndjson")}}, report, dir.file("env.ndjson")},
      {"--live wins", {"--live", dir.file("opt.ndjson")}, {{"VT_LOAD_LIVE", dir.file("env.ndjson")}}, report,
       dir.file("opt.ndjson")},
      {"empty --live", {"--live", ""}, {{"VT_LOAD_LIVE", dir.file("env2.ndjson")}}, report, dir.file("env2.ndjson")},
      {"unset", {}, {}, report, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"bidir", "--out", c.out, "--peer", "127.0.0.1:9", "--listen-port",
                                     std::to_string(port), "--forward-out", record};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Run from dir/cwd, so that a bare --out lands there.
    std::string command = "cd '" + dir.file("cwd") + "' && exec '" + testsupport::bin_path(kProgram) + "'";
    for (const auto& a : args) command += " '" + a + "'";
    Process p("/bin/sh", {"-c", command}, dir.path(), c.env);
    const auto r = p.wait(std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tolvix-load: cannot bind 0.0.0.0:" + std::to_string(port) + "\n");
    EXPECT_FALSE(std::filesystem::exists(report));
    EXPECT_FALSE(std::filesystem::exists(record));
    std::vector<std::string> streams;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (e.path().extension() == ".ndjson") streams.push_back(e.path().string());
    }
    if (c.expected.empty()) {
      EXPECT_TRUE(streams.empty()) << streams.front();
    } else {
      EXPECT_EQ(streams, std::vector<std::string>{c.expected});
    }
    for (const auto& s : streams) std::filesystem::remove(s);
  }
}

// With --no-initiate the record is the run's only product: a record that cannot be written is
// an error. A writable one holds the empty inbound run.
TEST(LoadCli, TwoWayForwardRecordIsWrittenOrReported) {
  const int port = testsupport::free_udp_port_in_block(kPortsRecordListen, kPortBlock);
  ASSERT_NE(port, 0);
  TempDir dir;
  const std::vector<std::string> base = {"bidir", "--no-initiate", "--out", dir.file("unused.json"), "--listen-port",
                                         std::to_string(port), "--duration", "0"};
  std::vector<std::string> args = base;
  args.insert(args.end(), {"--forward-out", dir.file("missing/fwd.json")});
  auto r = run(args);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tolvix-load: cannot write " + dir.file("missing/fwd.json") + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));

  args = base;
  args.insert(args.end(), {"--forward-out", dir.file("fwd.json")});
  r = run(args);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(read_file(dir.file("fwd.json")),
            R"({"capped":false,"encoding":"bitmap_b64","level":"working","received":"","received_count":0,)"
            R"("schema":"vantorel.forward_record.v2"})"
            "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("unused.json")));
}

// A coordinator and a peer on 127.0.0.1 load each other at once; each writes its round-trip report
// and the record of what its responder received of the other's final run, and each report is then
// corrected with the other side's record.
TEST(LoadCli, TwoWayPairWritesReportsAndRecordsThatCorrectEachOther) {
  std::vector<int> ports;
  for (int port = kPortsTwoWayPair; port < kPortsTwoWayPair + 8 && ports.size() < 4; ++port) {
    if (!udp_port_bound(port)) ports.push_back(port);
  }
  ASSERT_EQ(ports.size(), 4u);
  const std::string peer_listen = std::to_string(ports[0]);
  const std::string coordinator_listen = std::to_string(ports[2]);
  TempDir dir;
  const std::vector<std::string> settings = {"--max-mbps", "4", "--level-dwell-ms", "200", "--duration", "1",
                                             "--refine-iters", "0"};
  std::vector<std::string> peer_args = {"bidir-peer", "--out", dir.file("b.json"), "--forward-out",
                                        dir.file("fwd-b.json"), "--listen-port", peer_listen, "--sender-port",
                                        std::to_string(ports[1]), "--peer-responder-port", coordinator_listen};
  peer_args.insert(peer_args.end(), settings.begin(), settings.end());
  Process peer(testsupport::bin_path(kProgram), peer_args, dir.path());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!peer.has_exited() && !udp_port_bound(ports[0]) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> coordinator_args = {"bidir", "--peer", "127.0.0.1:" + peer_listen, "--out",
                                               dir.file("a.json"), "--forward-out", dir.file("fwd-a.json"),
                                               "--listen-port", coordinator_listen, "--sender-port",
                                               std::to_string(ports[3]), "--direction-label", "EAST"};
  coordinator_args.insert(coordinator_args.end(), settings.begin(), settings.end());
  const auto a = run(coordinator_args, {}, std::chrono::seconds(120));
  const auto b = peer.wait(std::chrono::seconds(120));
  ASSERT_EQ(a.exit_code, 0) << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ(a.err + b.err, "");

  const struct {
    const char* report;
    const char* record;  // the other side's
    const char* direction;
  } sides[] = {{"a.json", "fwd-b.json", "EAST"}, {"b.json", "fwd-a.json", "B_TO_A"}};
  for (const auto& side : sides) {
    SCOPED_TRACE(side.report);
    const json report = json::parse(read_file(dir.file(side.report)));
    EXPECT_EQ(report["direction"], side.direction);
    EXPECT_EQ(report["loss_method"], "round_trip");
    const json record = json::parse(read_file(dir.file(side.record)));
    EXPECT_EQ(record["schema"], "vantorel.forward_record.v2");
    EXPECT_GT(record["received_count"].get<std::uint64_t>(), 0u);
    const auto r = run({"recompute", "--report", dir.file(side.report), "--forward-record", dir.file(side.record),
                        "--out", dir.file(std::string("fixed-") + side.report)});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, corrected_line(dir.file(std::string("fixed-") + side.report),
                                    record["received_count"].get<std::uint64_t>()));
    const json fixed = json::parse(read_file(dir.file(std::string("fixed-") + side.report)));
    EXPECT_EQ(fixed["loss_method"], "forward_truth");
    EXPECT_EQ(fixed["burst_loss"]["total_packets"], report["working_point"]["offered_count"]);
    EXPECT_EQ(fixed["capacity_mbps"], report["capacity_mbps"]);
  }
}

// ---- outputs checked before measuring, results that were not measured ----

// Fixed ports of these tests, each its own block of kPortBlock.
constexpr int kPortsNoCoordinator = 24680;
constexpr int kPortsOutputsChecked = 24684;
constexpr int kPortsUnansweredFinalRun = 24688;
constexpr int kPortsResponderStops = 24692;
constexpr int kPortsPeerUnanswered = 24696;

// Short sessions: ladder 1 and 2 Mbps of 100 ms levels, 1 s working runs, no refinement.
const std::vector<std::string> kQuickSession = {"--max-mbps", "2", "--level-dwell-ms", "100", "--duration", "1",
                                                "--refine-iters", "0"};

std::vector<std::string> with_quick_session(std::vector<std::string> args) {
  args.insert(args.end(), kQuickSession.begin(), kQuickSession.end());
  return args;
}

std::string not_measured_line(const std::string& address) {
  return "tolvix-load: no reply or count came back from " + address +
         " during the final run; the working point was not measured\n";
}

std::string wrote_line(const std::string& path, const json& report) {
  return "tolvix-load: wrote " + path + " (capacity " + vt::number_text(report["capacity_mbps"].get<double>()) +
         " Mbps L1 wire)\n";
}

// A round-trip report whose final run nothing measured: the working point's loss, delivered rates
// and round-trip median are null, the rest of it as usual.
void expect_unmeasured_working_point(const json& report) {
  EXPECT_EQ(report["loss_method"], "round_trip");
  const json& wp = report["working_point"];
  for (const char* key : {"loss_pct", "delivered_mbps", "delivered_payload_mbps", "delivered_l2_mbps", "rtt_p50_ms"}) {
    EXPECT_TRUE(wp.contains(key) && wp[key].is_null()) << key << " = " << wp.dump();
  }
  EXPECT_TRUE(wp["offered_mbps"].is_number_float());
  EXPECT_GT(wp["offered_count"].get<std::uint64_t>(), 0u);
}

bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A report or record path in a missing directory, or naming a directory, ends a session mode at
// once: its "cannot write" line, exit 3, nothing created. The mode's first port is held, so a mode
// that bound anything would end with "cannot bind" instead, and the held socket shows that nothing
// was sent; the live stream never started.
TEST(LoadCli, UnwritableOutputsEndTheSessionModesBeforeAnythingIsBound) {
  int port = 0;
  const auto holder = testsupport::hold_udp_port_in_block(kPortsOutputsChecked, kPortBlock, &port);
  ASSERT_TRUE(holder);
  const std::string held = std::to_string(port);
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "a-dir");
  const std::string missing = dir.file("missing/r.json");
  const std::string a_dir = dir.file("a-dir");
  const std::string ok = dir.file("r.json");
  const std::vector<std::string> initiator = {"initiator", "--peer", "127.0.0.1:" + held, "--sender-port", held};
  const std::vector<std::string> bidir = {"bidir", "--peer", "127.0.0.1:" + held, "--listen-port", held};
  const std::vector<std::string> peer = {"bidir-peer", "--listen-port", held};
  struct Case {
    std::vector<std::string> mode;
    std::string out;
    std::string forward_out;  // empty: not given
    std::string refused;
  };
  const std::vector<Case> cases = {
      {initiator, missing, "", missing},
      {initiator, a_dir, "", a_dir},
      {bidir, missing, ok, missing},
      {bidir, a_dir, missing, a_dir},  // --out is checked first
      {bidir, ok, a_dir, a_dir},
      {peer, ok, missing, missing},
      {peer, a_dir, "", a_dir},
      {{"bidir-peer", "--no-initiate", "--listen-port", held}, ok, a_dir, a_dir},
      {{"bidir", "--no-initiate", "--listen-port", held}, ok, missing, missing},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.mode;
    args.insert(args.end(), {"--out", c.out});
    if (!c.forward_out.empty()) args.insert(args.end(), {"--forward-out", c.forward_out});
    SCOPED_TRACE(shown(args));
    const auto r = run(args, {{"VT_LOAD_LIVE", dir.file("live.ndjson")}});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tolvix-load: cannot write " + c.refused + "\n");
  }
  std::vector<std::uint8_t> buffer(65536);
  EXPECT_EQ(holder->recv_from(buffer.data(), buffer.size(), nullptr, nullptr, 0), -2);  // nothing arrived
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  EXPECT_FALSE(std::filesystem::exists(ok));
  EXPECT_FALSE(std::filesystem::exists(dir.file("live.ndjson")));

  // Without --no-initiate's report, its unused --out is not an output: the mode goes on to bind.
  const auto r = run({"bidir", "--no-initiate", "--listen-port", held, "--out", missing});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "tolvix-load: cannot bind 0.0.0.0:" + held + "\n");
}

// Against a port where nothing listens, every run is indeterminate, the final one too: the report
// and the record are written, the working point is null, the line names where the load went, and
// the exit is 4. A correction with a forward record still fills in the loss and delivered rate.
TEST(LoadCli, FinalRunWithNothingBackIsNotMeasured) {
  std::vector<int> ports;
  for (int port = kPortsUnansweredFinalRun; port < kPortsUnansweredFinalRun + kPortBlock; ++port) {
    if (!udp_port_bound(port)) ports.push_back(port);
  }
  ASSERT_GE(ports.size(), 2u);
  const std::string silent = "127.0.0.1:" + std::to_string(loadtest::kSilentPort);
  TempDir dir;
  const std::string report = dir.file("r.json");
  const std::string record = dir.file("fwd.json");
  const std::vector<std::vector<std::string>> modes = {
      {"initiator", "--peer", silent, "--sender-port", std::to_string(ports[0])},
      {"bidir", "--peer", silent, "--sender-port", std::to_string(ports[0]), "--listen-port",
       std::to_string(ports[1]), "--forward-out", record},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode[0]);
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"--out", report});
    std::filesystem::remove(report);
    const auto r = run(with_quick_session(args), {}, std::chrono::seconds(120));
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.err, not_measured_line(silent));
    ASSERT_TRUE(std::filesystem::exists(report));
    const json doc = json::parse(read_file(report));
    EXPECT_EQ(r.out, wrote_line(report, doc));  // the report was written
    EXPECT_EQ(doc["capacity_mbps"], 0.0);
    expect_unmeasured_working_point(doc);
  }
  EXPECT_EQ(json::parse(read_file(record))["received_count"], 0u);  // bidir's record, as usual

  // Correcting bidir's report writes loss and delivered rates over the nulls; nothing measured
  // the median.
  write_file(record, R"({"received":""})");
  const auto fixed = run({"recompute", "--report", report, "--forward-record", record});
  EXPECT_EQ(fixed.exit_code, 0);
  EXPECT_EQ(fixed.out, corrected_line(report, 0));
  const json wp = json::parse(read_file(report))["working_point"];
  EXPECT_EQ(wp["loss_pct"], 100.0);
  for (const char* key : {"delivered_mbps", "delivered_payload_mbps", "delivered_l2_mbps"}) {
    EXPECT_TRUE(wp[key].is_number_float()) << key;
  }
  EXPECT_TRUE(wp["rtt_p50_ms"].is_null());
}

// A responder that answers the ramp and stops during the initial working run: the capacity is
// measured, the final run is not.
TEST(LoadCli, ResponderThatStopsBeforeTheFinalRun) {
  std::vector<int> ports;
  for (int port = kPortsResponderStops; port < kPortsResponderStops + kPortBlock; ++port) {
    if (!udp_port_bound(port)) ports.push_back(port);
  }
  ASSERT_GE(ports.size(), 2u);
  auto responder = std::make_unique<vt::LoadResponder>();
  ASSERT_TRUE(responder->bind("127.0.0.1", static_cast<std::uint16_t>(ports[0])));
  std::atomic<bool> stop{false};
  std::thread serving([&] { responder->serve(stop); });
  const std::string address = "127.0.0.1:" + std::to_string(ports[0]);

  TempDir dir;
  const std::string report = dir.file("r.json");
  Process p(testsupport::bin_path(kProgram),
            with_quick_session({"initiator", "--peer", address, "--sender-port", std::to_string(ports[1]), "--out",
                                report}),
            dir.path());
  const bool initial_run_began = wait_for([&] { return responder->received_count_for_level(0xFF00) > 0; },
                                          std::chrono::seconds(60));
  stop.store(true);
  serving.join();
  responder.reset();  // the socket closes: nothing answers from here on
  ASSERT_TRUE(initial_run_began);
  const auto r = p.wait(std::chrono::seconds(120));

  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.err, not_measured_line(address));
  const json doc = json::parse(read_file(report));
  EXPECT_EQ(r.out, wrote_line(report, doc));
  EXPECT_GT(doc["capacity_mbps"].get<double>(), 0.0);
  expect_unmeasured_working_point(doc);
}

// A peer whose coordinator pinned it but whose final run got nothing back names the coordinator's
// address with --peer-responder-port.
TEST(LoadCli, PeerWhoseFinalRunGotNothingBackNamesTheCoordinator) {
  std::vector<int> ports;
  for (int port = kPortsPeerUnanswered; port < kPortsPeerUnanswered + kPortBlock; ++port) {
    if (!udp_port_bound(port)) ports.push_back(port);
  }
  ASSERT_GE(ports.size(), 2u);
  TempDir dir;
  const std::string report = dir.file("r.json");
  Process p(testsupport::bin_path(kProgram),
            with_quick_session({"bidir-peer", "--listen-port", std::to_string(ports[0]), "--sender-port",
                                std::to_string(ports[1]), "--peer-responder-port",
                                std::to_string(loadtest::kSilentPort), "--discover-timeout-ms", "20000", "--out",
                                report, "--forward-out", dir.file("fwd.json")}),
            dir.path());
  ASSERT_TRUE(wait_for([&] { return udp_port_bound(ports[0]); }));
  // Eight data packets pin this socket's address as the coordinator; it answers nothing.
  auto coordinator = vt::make_udp_socket();
  ASSERT_TRUE(coordinator->bind("127.0.0.1", 0));
  for (std::uint64_t seq = 1; seq <= 8; ++seq) {
    const auto packet = load_packet(0, seq, 1, 1150);
    coordinator->send_to(packet.data(), packet.size(), "127.0.0.1", static_cast<std::uint16_t>(ports[0]));
  }
  const auto r = p.wait(std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.err, not_measured_line("127.0.0.1:" + std::to_string(loadtest::kSilentPort)));
  const json doc = json::parse(read_file(report));
  EXPECT_EQ(r.out, wrote_line(report, doc));
  EXPECT_EQ(doc["direction"], "B_TO_A");
  expect_unmeasured_working_point(doc);
  EXPECT_TRUE(std::filesystem::exists(dir.file("fwd.json")));
}

// An initiating peer that no coordinator reaches in time writes no report and exits 4. Its
// responder still serves the respond window and the drain: a record is written only when a late
// coordinator's final run (level 0xFFFF) reached it.
TEST(LoadCli, PeerThatNoCoordinatorReachesWritesNoReport) {
  const int port = testsupport::free_udp_port_in_block(kPortsNoCoordinator, kPortBlock);
  ASSERT_NE(port, 0);
  for (const bool late_final_run : {false, true}) {
    SCOPED_TRACE(late_final_run);
    TempDir dir;
    const std::string report = dir.file("r.json");
    const std::string record = dir.file("fwd.json");
    Process p(testsupport::bin_path(kProgram),
              with_quick_session({"bidir-peer", "--listen-port", std::to_string(port), "--discover-timeout-ms", "100",
                                  "--respond-seconds", "2", "--out", report, "--forward-out", record}),
              dir.path());
    if (late_final_run) {
      ASSERT_TRUE(wait_for([&] { return udp_port_bound(port); }));
      // Well after the discovery time-out, within the respond window.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      auto late = vt::make_udp_socket();
      ASSERT_TRUE(late->bind("127.0.0.1", 0));
      for (std::uint64_t seq = 1; seq <= 20; ++seq) {
        const auto packet = load_packet(0, seq, 0xFFFF, 0);
        late->send_to(packet.data(), packet.size(), "127.0.0.1", static_cast<std::uint16_t>(port));
      }
    }
    const auto r = p.wait(std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tolvix-load: no coordinator reached port " + std::to_string(port) + " within 100 ms\n");
    EXPECT_FALSE(std::filesystem::exists(report));
    EXPECT_EQ(std::filesystem::exists(record), late_final_run);
    if (late_final_run) {
      EXPECT_EQ(json::parse(read_file(record))["received_count"], 20u);
    }
  }
}

// ---- recompute ----

// A round-trip report as an initiator writes it: 100 packets planned at 10 Mbps, 1200-byte
// datagrams, two 1000 ms windows.
const char* const kRoundTripReport = R"({
  "backoff_trace": [],
  "burst_loss": {"burst_count": null, "loss_pct": null, "loss_rate": null, "lost_packets": null,
                 "mean_burst_len": null, "mean_gap_len": null, "model": "gilbert_elliott", "p": null,
                 "r": null, "total_packets": null, "uncorrected": true},
  "capacity_mbps": 12.5,
  "confidence": {"loss_pct": null, "loss_reliable": false, "loss_samples": null, "loss_upper95_pct": null,
                 "uncorrected": true},
  "direction": "A_TO_B",
  "forward_truth_corrected": false,
  "framing": {"datagram_bytes": 1200, "l1_overhead_bytes": 66},
  "knee": {"capacity_refined": false, "found": true, "trigger": "loss", "working_mbps": 10.0},
  "loss_method": "round_trip",
  "loss_warning": "see the peer's record",
  "ramp": [],
  "working_point": {"delivered_l2_mbps": 9.0, "delivered_mbps": 9.5, "delivered_payload_mbps": 8.0,
                    "latency_backed_off": false, "loss_pct": 5.0, "memory_capped": false, "offered_count": 100,
                    "offered_mbps": 10.0, "rtt_p50_ms": 3.0},
  "working_timeline": [
    {"duplicate_pct": 0.0, "duration_ms": 1000.0, "loss_pct": null, "loss_samples": null,
     "max_burst_loss_packets": null, "reorder_pct": 0.0, "rtt_max_ms": 4.0, "rtt_p50_ms": 3.0,
     "rtt_p95_ms": 4.0, "rtt_p99_ms": 4.0, "t_ms": 0.0},
    {"duplicate_pct": 0.0, "duration_ms": 1000.0, "loss_pct": null, "loss_samples": null,
     "max_burst_loss_packets": null, "reorder_pct": 0.0, "rtt_max_ms": 4.0, "rtt_p50_ms": 3.0,
     "rtt_p95_ms": 4.0, "rtt_p99_ms": 4.0, "t_ms": 1000.0}
  ]
})";

// The peer received 1..98 of the 100 packets, 51 out of order.
const char* const kRecord =
    R"({"capped":false,"encoding":"bitmap_b64","level":"working","received":"////////////////Aw==",)"
    R"("received_count":98,"reordered":"AAAAAAAABA==","schema":"vantorel.forward_record.v2"})";

TEST(LoadCli, RecomputeCorrectsAHandComputedReportInPlace) {
  TempDir dir;
  const std::string report = dir.file("report.json");
  const std::string record = dir.file("fwd.json");
  write_file(report, kRoundTripReport);
  write_file(record, std::string(kRecord) + "\n");
  auto r = run({"recompute", "--report", report, "--forward-record", record});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, corrected_line(report, 98));

  const std::string text = read_file(report);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const json doc = json::parse(text);
  EXPECT_EQ(text, doc.dump(2) + "\n");  // two-space indentation, members in key order
  json expected = json::parse(kRoundTripReport);
  expected["loss_method"] = "forward_truth";
  expected["forward_truth_corrected"] = true;
  expected.erase("loss_warning");
  expected["working_point"]["loss_pct"] = 2.0;
  expected["working_point"]["delivered_mbps"] = 9.8;
  expected["working_point"]["delivered_payload_mbps"] = 1200.0 * 9.8 / 1266.0;
  expected["working_point"]["delivered_l2_mbps"] = 1246.0 * 9.8 / 1266.0;
  expected["burst_loss"] = json::parse(R"({"burst_count":1,"loss_pct":2.0,"loss_rate":0.02,"lost_packets":2,
      "mean_burst_len":2.0,"mean_gap_len":98.0,"model":"gilbert_elliott","p":0.01020408163265306,"r":0.5,
      "total_packets":100})");
  expected["confidence"] = json::parse(R"({"loss_pct":2.0,"loss_reliable":false,"loss_samples":100,
      "loss_upper95_pct":5.864836835683521})");
  expected["working_timeline"][0].update(json::parse(R"({"loss_pct":0.0,"loss_samples":50,
      "max_burst_loss_packets":0,"reorder_pct":0.0,"duplicate_pct":0.0})"));
  expected["working_timeline"][1].update(json::parse(R"({"loss_pct":4.0,"loss_samples":50,
      "max_burst_loss_packets":2,"reorder_pct":2.0833333333333335,"duplicate_pct":0.0})"));
  EXPECT_EQ(doc, expected);

  // Correcting the corrected report again gives the same document.
  r = run({"recompute", "--report", report, "--forward-record", record, "--out", dir.file("again.json")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, corrected_line(dir.file("again.json"), 98));
  EXPECT_EQ(read_file(dir.file("again.json")), text);
}

TEST(LoadCli, RecomputeReadsEveryRecordForm) {
  TempDir dir;
  const std::string report = dir.file("report.json");
  write_file(report, kRoundTripReport);
  struct Case {
    const char* record;
    std::uint64_t count;       // members of the decoded set
    double loss_pct;           // corrected working loss
  };
  const std::vector<Case> cases = {
      {R"({"received":"AQ=="})", 1, 99.0},    // {1}
      {R"({"received":"AAE="})", 1, 99.0},    // {9}
      {R"({"received":"BQ=="})", 2, 98.0},    // {1, 3}
      {R"({"received":"/w=="})", 8, 92.0},    // 1..8
      {R"({"received":""})", 0, 100.0},       // nothing received
      {R"({"received":"","received_seqs":[1,2,3]})", 0, 100.0},
      {R"({"received":7,"received_seqs":[1,2,3,3,0]})", 3, 97.0},  // the older form
      {R"({"received_seqs":[]})", 0, 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    write_file(dir.file("fwd.json"), c.record);
    const auto r = run({"recompute", "--report", report, "--forward-record", dir.file("fwd.json"), "--out",
                        dir.file("out.json")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, corrected_line(dir.file("out.json"), c.count));
    EXPECT_EQ(json::parse(read_file(dir.file("out.json")))["working_point"]["loss_pct"], c.loss_pct);
  }
}

TEST(LoadCli, RecomputeFailures) {
  TempDir dir;
  const std::string report = dir.file("report.json");
  const std::string record = dir.file("fwd.json");
  write_file(report, kRoundTripReport);
  write_file(record, kRecord);
  write_file(dir.file("not-json.json"), "{\"working_point\": {}} trailing");
  write_file(dir.file("empty.json"), "");
  write_file(dir.file("deep.json"), std::string(65, '[') + std::string(65, ']'));
  write_file(dir.file("no-wp.json"), R"({"schema":"vantorel.load_report.v2"})");
  write_file(dir.file("capped.json"), R"({"capped":true,"received":"/w=="})");
  write_file(dir.file("capped-no-set.json"), R"({"capped":true})");
  write_file(dir.file("array.json"), R"([1,2])");
  write_file(dir.file("bad-capped.json"), R"({"capped":"yes","received":"/w=="})");
  write_file(dir.file("bad-seqs.json"), R"({"received_seqs":[1,"2"]})");
  std::filesystem::create_directory(dir.path() / "a-dir");

  const auto no_record = [&](const std::string& path) {
    return "tolvix-load: no forward record in " + path + "; leaving report as round-trip\n";
  };
  const std::string truncated =
      "tolvix-load: forward record in " + dir.file("capped.json") +
      " was truncated by the memory cap; leaving report as round-trip (raise VT_LOAD_RECV_MAX_BYTES or shorten the "
      "hold for forward truth)\n";
  const std::vector<MisuseCase> cases = {
      {{"--report", dir.file("missing.json"), "--forward-record", record}, 2, "",
       "tolvix-load: cannot read " + dir.file("missing.json") + "\n"},
      {{"--report", dir.file("a-dir"), "--forward-record", record}, 2, "",
       "tolvix-load: cannot read " + dir.file("a-dir") + "\n"},
      // /proc/self/mem opens but its first read fails (nothing is mapped at address 0): a file that
      // cannot be read whole, the record's too.
      {{"--report", "/proc/self/mem", "--forward-record", record}, 2, "", "tolvix-load: cannot read /proc/self/mem\n"},
      {{"--report", report, "--forward-record", "/proc/self/mem"}, 2, "", "tolvix-load: cannot read /proc/self/mem\n"},
      {{"--report", dir.file("not-json.json"), "--forward-record", record}, 2, "",
       "tolvix-load: " + dir.file("not-json.json") + " is not valid JSON\n"},
      {{"--report", dir.file("empty.json"), "--forward-record", record}, 2, "",
       "tolvix-load: " + dir.file("empty.json") + " is not valid JSON\n"},
      {{"--report", dir.file("deep.json"), "--forward-record", record}, 2, "",
       "tolvix-load: " + dir.file("deep.json") + " is not valid JSON\n"},
      {{"--report", report, "--forward-record", dir.file("missing.json")}, 0, "", no_record(dir.file("missing.json"))},
      {{"--report", report, "--forward-record", dir.file("a-dir")}, 0, "", no_record(dir.file("a-dir"))},
      {{"--report", report, "--forward-record", dir.file("not-json.json")}, 0, "", no_record(dir.file("not-json.json"))},
      {{"--report", report, "--forward-record", dir.file("array.json")}, 0, "", no_record(dir.file("array.json"))},
      {{"--report", report, "--forward-record", dir.file("bad-capped.json")}, 0, "",
       no_record(dir.file("bad-capped.json"))},
      {{"--report", report, "--forward-record", dir.file("bad-seqs.json")}, 0, "", no_record(dir.file("bad-seqs.json"))},
      {{"--report", report, "--forward-record", dir.file("capped-no-set.json")}, 0, "",
       no_record(dir.file("capped-no-set.json"))},
      {{"--report", report, "--forward-record", dir.file("capped.json")}, 0, "", truncated},
      // Without a usable record the report is examined no further than being valid JSON.
      {{"--report", dir.file("no-wp.json"), "--forward-record", dir.file("missing.json")}, 0, "",
       no_record(dir.file("missing.json"))},
      {{"--report", dir.file("no-wp.json"), "--forward-record", dir.file("capped.json")}, 0, "", truncated},
      {{"--report", dir.file("no-wp.json"), "--forward-record", record}, 2, "",
       "tolvix-load: " + dir.file("no-wp.json") +
           " is not a load_report (missing working_point?): [json.exception.out_of_range.403] key 'working_point' "
           "not found\n"},
      {{"--report", dir.file("array.json"), "--forward-record", record}, 2, "",
       "tolvix-load: " + dir.file("array.json") +
           " is not a load_report (missing working_point?): [json.exception.type_error.304] cannot use at() with "
           "array\n"},
      {{"--report", report, "--forward-record", record, "--out", dir.file("missing/out.json")}, 3, "",
       "tolvix-load: cannot write " + dir.file("missing/out.json") + "\n"},
      {{"--report", report, "--forward-record", record, "--out", dir.file("a-dir")}, 3, "",
       "tolvix-load: cannot write " + dir.file("a-dir") + "\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"recompute"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(shown(args));
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // None of them touched the report or created a directory.
  EXPECT_EQ(read_file(report), kRoundTripReport);
  EXPECT_EQ(read_file(dir.file("no-wp.json")), R"({"schema":"vantorel.load_report.v2"})");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// An in-place correction that cannot write leaves the report as it was and no temporary file: the
// file size limit stops the write part-way, as a full disk would (SIGXFSZ ignored, so the write
// fails instead of ending the program).
TEST(LoadCli, FailedInPlaceRecomputeKeepsTheReport) {
  TempDir dir;
  TempDir scratch;
  const std::string report = dir.file("report.json");
  write_file(report, kRoundTripReport);
  write_file(dir.file("fwd.json"), kRecord);
  Process p("/bin/sh",
            {"-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"", testsupport::bin_path(kProgram), "recompute",
             "--report", report, "--forward-record", dir.file("fwd.json")},
            scratch.path());
  const auto r = p.wait();
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tolvix-load: cannot write " + report + "\n");
  EXPECT_EQ(read_file(report), kRoundTripReport);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// Correcting writes over the path named for the output: in place the report keeps its mode, and
// an --out that is a hard link of the report gets the corrected text (the report itself, another
// name of the old file, keeps it).
TEST(LoadCli, RecomputeReplacesTheNamedOutputAndKeepsItsMode) {
  TempDir dir;
  const std::string report = dir.file("report.json");
  const std::string record = dir.file("fwd.json");
  write_file(report, kRoundTripReport);
  write_file(record, kRecord);
  const auto owner_only = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  std::filesystem::permissions(report, owner_only);
  auto r = run({"recompute", "--report", report, "--forward-record", record});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, corrected_line(report, 98));
  EXPECT_EQ(json::parse(read_file(report))["loss_method"], "forward_truth");
  EXPECT_EQ(std::filesystem::status(report).permissions(), owner_only);

  const std::string original = dir.file("original.json");
  const std::string linked = dir.file("linked.json");
  write_file(original, kRoundTripReport);
  std::filesystem::create_hard_link(original, linked);
  r = run({"recompute", "--report", original, "--forward-record", record, "--out", linked});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, corrected_line(linked, 98));
  EXPECT_EQ(read_file(linked), read_file(report));
  EXPECT_EQ(read_file(original), kRoundTripReport);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4);  // no temporary file
}

// ---- a loopback run (fixed ports 39790/39791: these suites hold a CTest lock) ----

bool is_float(const ordered_json& j) { return j.is_number_float(); }
bool is_unsigned(const ordered_json& j) { return j.is_number_unsigned(); }

std::vector<std::string> keys_of(const ordered_json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Members in the order written and their kinds: "f" floating, "u" unsigned, "b" boolean,
// "s" string, "a" array, "o" object.
void expect_members(const ordered_json& obj, const std::vector<std::pair<std::string, char>>& members) {
  std::vector<std::string> names;
  for (const auto& [name, kind] : members) names.push_back(name);
  ASSERT_EQ(keys_of(obj), names);
  for (const auto& [name, kind] : members) {
    const ordered_json& v = obj[name];
    bool ok = false;
    switch (kind) {
      case 'f': ok = is_float(v); break;
      case 'u': ok = is_unsigned(v); break;
      case 'b': ok = v.is_boolean(); break;
      case 's': ok = v.is_string(); break;
      case 'a': ok = v.is_array(); break;
      case 'o': ok = v.is_object(); break;
    }
    EXPECT_TRUE(ok) << name << " = " << v.dump();
  }
}

TEST(LoadCliLoopbackMode, ShortRunWritesTheReportAndTheLiveStream) {
  TempDir dir;
  const std::string out = dir.file("report.json");
  const auto r = run({"loopback", "--out", out, "--out", dir.file("second.json"), "--start-mbps", "1", "--max-mbps",
                      "4", "--level-dwell-ms", "200", "--duration", "1", "--refine-iters", "0",
                      "--timeline-window-ms", "500"},
                     {{"VT_LOAD_LIVE", "1"}}, std::chrono::seconds(120));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir.file("second.json")));  // the first --out counts

  const std::string text = read_file(out);
  const ordered_json doc = ordered_json::parse(text);
  EXPECT_EQ(text, doc.dump(2) + "\n");
  EXPECT_EQ(r.out, "tolvix-load: wrote " + out + " (capacity " +
                       vt::number_text(doc["capacity_mbps"].get<double>()) + " Mbps L1 wire)\n");

  expect_members(doc, {{"backoff_trace", 'a'},
                       {"burst_loss", 'o'},
                       {"capacity_l2_mbps", 'f'},
                       {"capacity_l3_mbps", 'f'},
                       {"capacity_mbps", 'f'},
                       {"capacity_payload_mbps", 'f'},
                       {"confidence", 'o'},
                       {"direction", 's'},
                       {"forward_truth_corrected", 'b'},
                       {"framing", 'o'},
                       {"knee", 'o'},
                       {"latency_budget_ms", 'f'},
                       {"loss_method", 's'},
                       {"ramp", 'a'},
                       {"refine_probes", 'a'},
                       {"schema", 's'},
                       {"working_point", 'o'},
                       {"working_timeline", 'a'}});
  EXPECT_EQ(doc["schema"], "vantorel.load_report.v2");
  EXPECT_EQ(doc["direction"], "loopback");
  EXPECT_EQ(doc["loss_method"], "forward_truth");
  EXPECT_EQ(doc["forward_truth_corrected"], true);
  expect_members(doc["burst_loss"], {{"burst_count", 'u'},
                                     {"loss_pct", 'f'},
                                     {"loss_rate", 'f'},
                                     {"lost_packets", 'u'},
                                     {"mean_burst_len", 'f'},
                                     {"mean_gap_len", 'f'},
                                     {"model", 's'},
                                     {"p", 'f'},
                                     {"r", 'f'},
                                     {"total_packets", 'u'}});
  expect_members(doc["confidence"],
                 {{"loss_pct", 'f'}, {"loss_reliable", 'b'}, {"loss_samples", 'u'}, {"loss_upper95_pct", 'f'}});
  expect_members(doc["framing"], {{"datagram_bytes", 'u'},
                                  {"l1_overhead_bytes", 'u'},
                                  {"layers_reported", 'a'},
                                  {"note", 's'},
                                  {"rate_layer", 's'},
                                  {"vlan_tagged", 'b'}});
  EXPECT_EQ(doc["framing"]["datagram_bytes"], 1200u);
  expect_members(doc["knee"], {{"capacity_refined", 'b'}, {"found", 'b'}, {"trigger", 's'}, {"working_mbps", 'f'}});
  expect_members(doc["working_point"], {{"delivered_l2_mbps", 'f'},
                                        {"delivered_mbps", 'f'},
                                        {"delivered_payload_mbps", 'f'},
                                        {"latency_backed_off", 'b'},
                                        {"loss_pct", 'f'},
                                        {"memory_capped", 'b'},
                                        {"offered_count", 'u'},
                                        {"offered_mbps", 'f'},
                                        {"rtt_p50_ms", 'f'}});
  EXPECT_GT(doc["working_point"]["offered_count"].get<std::uint64_t>(), 0u);
  ASSERT_FALSE(doc["ramp"].empty());
  for (const auto& level : doc["ramp"]) {
    expect_members(level, {{"delivered_mbps", 'f'},
                           {"local_send_failures", 'u'},
                           {"loss_pct", 'f'},
                           {"offered_mbps", 'f'},
                           {"rtt_p50_ms", 'f'},
                           {"sender_limited", 'b'}});
  }
  ASSERT_GE(doc["backoff_trace"].size(), 2u);
  EXPECT_EQ(doc["backoff_trace"].front()["phase"], "initial");
  EXPECT_EQ(doc["backoff_trace"].back()["phase"], "final");
  for (const auto& probe : doc["backoff_trace"]) {
    expect_members(probe, {{"bloated", 'b'},
                           {"phase", 's'},
                           {"rate_mbps", 'f'},
                           {"rtt_median_ms", 'f'},
                           {"rtt_samples", 'u'}});
  }
  ASSERT_EQ(doc["working_timeline"].size(), 2u);  // 1 s in 500 ms windows
  for (const auto& w : doc["working_timeline"]) {
    expect_members(w, {{"duplicate_pct", 'f'},
                       {"duration_ms", 'f'},
                       {"loss_pct", 'f'},
                       {"loss_samples", 'u'},
                       {"max_burst_loss_packets", 'u'},
                       {"reorder_pct", 'f'},
                       {"rtt_max_ms", 'f'},
                       {"rtt_p50_ms", 'f'},
                       {"rtt_p95_ms", 'f'},
                       {"rtt_p99_ms", 'f'},
                       {"t_ms", 'f'}});
  }

  // The live stream beside the report: one line a second, the last after the session ended.
  const auto lines = testsupport::read_lines(dir.file("load_progress.ndjson"));
  ASSERT_GE(lines.size(), 2u);
  for (const auto& line : lines) {
    const ordered_json row = ordered_json::parse(line);
    EXPECT_EQ(keys_of(row), (std::vector<std::string>{"schema", "type", "t_s", "sent_pps", "recv_pps", "sent_mbps",
                                                      "recv_mbps", "rate_layer", "loss_pct"}));
    EXPECT_EQ(row["schema"], "vantorel.load_progress.v1");
  }
  EXPECT_GT(ordered_json::parse(lines.front())["sent_pps"].get<double>(), 0.0);
}

// The loopback mode's report file cannot be written: exit 3 before the session, nothing created,
// the live stream not started.
TEST(LoadCliLoopbackMode, UnwritableReport) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "a-dir");
  for (const std::string& out : {dir.file("missing/report.json"), dir.file("a-dir")}) {
    SCOPED_TRACE(out);
    const auto r = run({"loopback", "--out", out, "--max-mbps", "1", "--level-dwell-ms", "100", "--duration", "0",
                        "--refine-iters", "0"},
                       {{"VT_LOAD_LIVE", dir.file("live.ndjson")}}, std::chrono::seconds(120));
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tolvix-load: cannot write " + out + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("live.ndjson")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "a-dir"));
}

// A session that runs out of memory ends with its one line and exit 4, and writes nothing. In
// 8 MiB the program starts and binds, but the responder's thread finds no room for its stack. In
// the 78 MiB of the issue's reproduction the reserve is set aside beside the live stream's thread
// and the session runs out later, or fits once the reserve is given back. Either way the run ends
// with a line, never in std::terminate.
TEST(LoadCliLoopbackMode, RunningOutOfMemoryEndsTheSessionWithItsLine) {
  if (testsupport::kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here";
  }
  TempDir dir;
  const std::string out = dir.file("report.json");
  const std::vector<std::string> args = {"loopback", "--out",      out, "--max-mbps", "20",
                                         "--level-dwell-ms", "200", "--duration", "2"};
  const std::string line = "tolvix-load: out of memory during the measurement\n";
  const auto expect_no_session = [&](const RunResult& r) {
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(out));
  };

  expect_no_session(testsupport::run_in_address_space(kProgram, 8, args, dir));

  std::vector<std::string> with_live = args;
  with_live.insert(with_live.end(), {"--live", dir.file("live.ndjson")});
  const RunResult r = testsupport::run_in_address_space(kProgram, 78, with_live, dir);
  if (r.exit_code == 0) {
    EXPECT_EQ(r.out.rfind("tolvix-load: wrote " + out + " ", 0), 0u) << r.out;
  } else {
    expect_no_session(r);
  }
}

}  // namespace
