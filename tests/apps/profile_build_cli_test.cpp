// tolvix-profile-build as a user runs it: order of checks, exact lines, exit codes, output file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace {

using nlohmann::json;
using testsupport::read_file;
using testsupport::run_program;
using testsupport::TempDir;
using testsupport::write_file;

const char* kProgram = "tolvix-profile-build";

const std::string kUsage =
    "Usage:\n"
    "  tolvix-profile-build --agent-a-log PATH --agent-b-log PATH --out PATH [--window-ms 1000] "
    "[--session-config PATH]\n"
    "\n"
    "Options:\n"
    "  --help              Show this help\n"
    "  --agent-a-log PATH  Agent A raw NDJSON\n"
    "  --agent-b-log PATH  Agent B raw NDJSON\n"
    "  --out PATH          network_profile.v1.json output\n"
    "  --window-ms N       Timeline window size, default 1000\n"
    "  --session-config P  Original session_config.v1.json for reproducible measurement metadata\n";

std::string fixture(const std::string& name) { return testsupport::source_path("tests/profile/fixtures/" + name); }

std::vector<std::string> fixture_args(const std::string& out) {
  return {"--agent-a-log", fixture("summary_a.ndjson"), "--agent-b-log", fixture("summary_b.ndjson"), "--out", out};
}

TEST(ProfileBuildCli, HelpAndUsage) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"--agent-a-log", "a", "--out", "--help"}, {"--window-ms", "0", "--help"}}) {
    const auto r = run_program(kProgram, args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--agent-a-log", "a", "--agent-b-log", "b"}, {"--agent-a-log", "a", "--agent-b-log", "b", "--out"},
           {"--agent-a-log", "", "--agent-b-log", "b", "--out", "o"}}) {
    const auto r = run_program(kProgram, args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, kUsage);
  }
}

TEST(ProfileBuildCli, WindowValueIsCheckedFirst) {
  for (const char* bad_text : {"0", "86400001", "-5", "+5", "5ms", "", " 5", "1e3", "99999999999999999999999"}) {
    const std::string bad = bad_text;
    const auto r = run_program(kProgram, {"--window-ms", bad});  // the required options are missing too
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_EQ(r.err, "error: --window-ms must be an integer in [1, 86400000] (got '" + bad + "')\n");
    EXPECT_EQ(r.out, "");
  }
  TempDir dir;
  for (const auto& [text, window] : std::vector<std::pair<std::string, int>>{{"86400000", 86400000}, {"0005", 5}}) {
    auto args = fixture_args(dir.file("p.json"));
    args.insert(args.end(), {"--window-ms", text});
    const auto r = run_program(kProgram, args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::parse(read_file(dir.file("p.json")))["measurement"]["window_ms"], window);
  }
  // As the last argument the option has no value: the window stays 1000.
  auto args = fixture_args(dir.file("p.json"));
  args.push_back("--window-ms");
  ASSERT_EQ(run_program(kProgram, args).exit_code, 0);
  EXPECT_EQ(json::parse(read_file(dir.file("p.json")))["measurement"]["window_ms"], 1000);
}

TEST(ProfileBuildCli, WritesTheProfileAndPrintsItsPath) {
  TempDir dir;
  const std::string out = dir.file("new/nested/profile.json");  // parents are created
  auto args = fixture_args(out);
  args.insert(args.end(), {"--out", dir.file("second.json")});  // the first occurrence wins
  const auto r = run_program(kProgram, args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, out + "\n");
  EXPECT_EQ(r.err, "");
  const std::string text = read_file(out);
  ASSERT_GE(text.size(), 3u);
  EXPECT_EQ(text.substr(text.size() - 3), "\n}\n");  // exactly one newline after the brace
  EXPECT_EQ(text.substr(0, 4), "{\n  ");               // two-space indent
  const json p = json::parse(text);
  EXPECT_EQ(p["quality"]["mode"], "streaming");
  EXPECT_EQ(p["directions"].size(), 2u);
  struct stat st {};
  EXPECT_NE(::stat(dir.file("second.json").c_str(), &st), 0);
}

TEST(ProfileBuildCli, EmptyLogsGiveAProfileOfNoData) {
  TempDir dir;
  write_file(dir.file("a.ndjson"), "");
  const auto r = run_program(kProgram, {"--agent-a-log", dir.file("a.ndjson"), "--agent-b-log", dir.file("a.ndjson"),
                                        "--out", dir.file("p.json")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json p = json::parse(read_file(dir.file("p.json")));
  EXPECT_TRUE(p["directions"].empty());
  EXPECT_EQ(p["quality"]["sample_count"], 0);
}

TEST(ProfileBuildCli, SessionConfiguration) {
  TempDir dir;
  auto args = fixture_args(dir.file("p.json"));
  args.insert(args.end(), {"--session-config", fixture("session_swap.json")});
  auto r = run_program(kProgram, args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(json::parse(read_file(dir.file("p.json")))["endpoints"][0]["agent_id"], 2);

  // An unusable configuration is a warning; the profile is built with the defaults.
  write_file(dir.file("array.json"), "[1]");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.file("missing.json"), "failed to open session config: " + dir.file("missing.json")},
      {dir.file("array.json"), "session config must be a JSON object"},
  };
  for (const auto& [path, reason] : cases) {
    auto bad_args = fixture_args(dir.file("q.json"));
    bad_args.insert(bad_args.end(), {"--session-config", path});
    r = run_program(kProgram, bad_args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "warning: ignoring --session-config (" + reason + "); building with default measurement metadata\n");
    EXPECT_EQ(r.out, dir.file("q.json") + "\n");
    EXPECT_EQ(json::parse(read_file(dir.file("q.json")))["endpoints"][0]["agent_id"], 1);
  }
}

TEST(ProfileBuildCli, LogsThatCannotBeRead) {
  TempDir dir;
  // Agent B's log is a pipe without writer: opening it would block, so it must never be opened.
  ASSERT_EQ(::mkfifo(dir.file("b.fifo").c_str(), 0600), 0);
  // /proc/self/mem opens, and its first read fails: a log cut short is not a shorter log.
  for (const std::string& a : {dir.file("missing.ndjson"), dir.path().string(), std::string("/proc/self/mem")}) {
    const auto r = run_program(kProgram, {"--agent-a-log", a, "--agent-b-log", dir.file("b.fifo"), "--out",
                                          dir.file("p.json")},
                               {}, std::chrono::seconds(20));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "failed to load raw logs\n");
    EXPECT_EQ(r.out, "");
  }
  const auto r = run_program(kProgram, {"--agent-a-log", fixture("raw_a.ndjson"), "--agent-b-log",
                                        dir.file("missing.ndjson"), "--out", dir.file("p.json")});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "failed to load raw logs\n");
  struct stat st {};
  EXPECT_NE(::stat(dir.file("p.json").c_str(), &st), 0);
}

TEST(ProfileBuildCli, OutputThatCannotBeWritten) {
  TempDir dir;
  write_file(dir.file("file"), "x");
  for (const std::string& out : {dir.file("file/profile.json"), dir.path().string(), std::string("/dev/full")}) {
    const auto r = run_program(kProgram, fixture_args(out));
    EXPECT_EQ(r.exit_code, 3) << out;
    EXPECT_EQ(r.err, "failed to write profile\n") << out;
    EXPECT_EQ(r.out, "");
  }
}

TEST(ProfileBuildCli, SummaryOfTheWrongTypeLeavesTheOutputAlone) {
  TempDir dir;
  write_file(dir.file("a.ndjson"),
             R"({"sample_type":"stream_summary","from_agent_id":1,"to_agent_id":2,"rtt_ms":{"p50":"fast"}})" "\n");
  write_file(dir.file("p.json"), "previous profile\n");
  const auto r = run_program(kProgram, {"--agent-a-log", dir.file("a.ndjson"), "--agent-b-log", dir.file("a.ndjson"),
                                        "--out", dir.file("p.json")});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.err.rfind("failed to build profile: [json.exception.type_error.302]", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(dir.file("p.json")), "previous profile\n");
}

TEST(ProfileBuildCli, HostileLogsAreSkippedLineByLine) {
  TempDir dir;
  std::string text = "garbage\n{\"unterminated\":\n" + std::string(100000, '[') + "\n\x01\x02\xff\n";
  text += R"({"sample_type":"stream_rx","sender_agent_id":1e300,"receiver_agent_id":-1.5,"seq":18446744073709551615,"receiver_recv_mono_ns":5})" "\n";
  text += R"({"sample_type":"stream_rx","sender_agent_id":1,"receiver_agent_id":2,"seq":18446744073709551615,"receiver_recv_mono_ns":5})" "\n";
  text += R"({"sample_type":"stream_rx","sender_agent_id":1,"receiver_agent_id":2,"seq":1,"receiver_recv_mono_ns":6})" "\n";
  text += R"({"sample_type":"stream_tx_summary","sender_agent_id":1,"receiver_agent_id":2,"sent_count":1000000000000000})" "\n";
  text += R"({"sample_type":"stream_tx_summary","sender_agent_id":2,"receiver_agent_id":1,"sent_count":-1.5})" "\n";
  write_file(dir.file("a.ndjson"), text);
  const auto r = run_program(kProgram, {"--agent-a-log", dir.file("a.ndjson"), "--agent-b-log", dir.file("a.ndjson"),
                                        "--out", dir.file("p.json"), "--window-ms", "1"},
                             {}, std::chrono::seconds(120));
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json p = json::parse(read_file(dir.file("p.json")));
  EXPECT_EQ(p["quality"]["sample_count"], 10);  // five parsed records per copy of the log
  ASSERT_EQ(p["directions"].size(), 2u);
  EXPECT_EQ(p["directions"][1]["id"], "A_TO_B");
  EXPECT_EQ(p["directions"][1]["loss"]["avg_loss_rate"], 0.0);
}

// Runs the program with at most `kib` KiB of address space (512 MiB unless said), except under the
// address sanitizer, whose shadow memory needs far more address space than the program itself.
testsupport::RunResult run_in_small_memory(const std::vector<std::string>& args, const TempDir& dir,
                                           unsigned kib = 524288) {
#if defined(__SANITIZE_ADDRESS__)
  (void)kib;
  std::vector<std::string> sh_args = {"-c", "exec \"$0\" \"$@\""};
#else
  std::vector<std::string> sh_args = {"-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\""};
#endif
  sh_args.push_back(testsupport::bin_path(kProgram));
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  testsupport::Process p("/bin/sh", sh_args, dir.path());
  return p.wait(std::chrono::seconds(120));
}

constexpr bool kSmallMemory =
#if defined(__SANITIZE_ADDRESS__)
    false;
#else
    true;
#endif

// A transmit summary of 67,108,864 probes and one of them received.
const std::string kLongCountLog =
    R"({"sample_type":"stream_tx_summary","sender_agent_id":1,"receiver_agent_id":2,"sent_count":67108864})" "\n"
    R"({"sample_type":"stream_rx","sender_agent_id":1,"receiver_agent_id":2,"seq":1,"receiver_recv_mono_ns":1})" "\n";

// The two-line log asks for a timeline of millions of windows: refused before it is built, in
// little memory, and the output file is left alone.
TEST(ProfileBuildCli, OversizedTimelineIsRefusedBeforeItIsBuilt) {
  TempDir dir;
  ASSERT_EQ(kLongCountLog.size(), 204u);
  write_file(dir.file("a.ndjson"), kLongCountLog);
  write_file(dir.file("b.ndjson"), "");
  write_file(dir.file("p.json"), "previous profile\n");
  for (const auto& [window, windows] : std::vector<std::pair<std::string, std::string>>{
           {"1000", "6710887"}, {"100", "67108864"}}) {
    const auto r = run_in_small_memory({"--agent-a-log", dir.file("a.ndjson"), "--agent-b-log", dir.file("b.ndjson"),
                                        "--out", dir.file("p.json"), "--window-ms", window},
                                       dir);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 4) << window;
    EXPECT_EQ(r.err, "failed to build profile: raw-sample timeline of " + windows +
                         " windows exceeds the limit of 1048576\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir.file("p.json")), "previous profile\n");
  }
}

// Memory that runs out is a failure line, never an abort: while building (the same log at one-day
// windows holds 78 windows, but its loss analysis lists 67 million numbers), and while reading a
// 300 MB log line.
TEST(ProfileBuildCli, RunningOutOfMemoryIsAFailureLine) {
  if (!kSmallMemory) GTEST_SKIP() << "no address-space limit under the address sanitizer";
  TempDir dir;
  write_file(dir.file("a.ndjson"), kLongCountLog);
  write_file(dir.file("b.ndjson"), "");
  auto r = run_in_small_memory({"--agent-a-log", dir.file("a.ndjson"), "--agent-b-log", dir.file("b.ndjson"), "--out",
                                dir.file("p.json"), "--window-ms", "86400000"},
                               dir);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.err, "failed to build profile: std::bad_alloc\n");
  struct stat st {};
  EXPECT_NE(::stat(dir.file("p.json").c_str(), &st), 0);

  // A sparse file: 300 MB of zero bytes and no newline, costing no disk.
  ASSERT_EQ(::truncate(dir.file("b.ndjson").c_str(), 300ll * 1000 * 1000), 0);
  r = run_in_small_memory({"--agent-a-log", dir.file("a.ndjson"), "--agent-b-log", dir.file("b.ndjson"), "--out",
                           dir.file("p.json")},
                          dir);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "failed to load raw logs\n");
}

// Received probes of seq 1 and 10,485,700 within 0.1 s from each sender to each receiver: at 100 ms
// positions and 1 s windows a timeline of 1,048,570 windows per pair, just within the limit.
std::string far_apart_log(const std::vector<std::pair<int, int>>& pairs) {
  std::string text;
  for (const auto& [sender, receiver] : pairs) {
    for (const auto& [seq, ns] : {std::pair<const char*, const char*>{"1", "1000000000"}, {"10485700", "1050000000"}}) {
      text += R"({"sample_type":"stream_rx","sender_agent_id":)" + std::to_string(sender) +
              R"(,"receiver_agent_id":)" + std::to_string(receiver) + R"(,"stream_id":2001,"seq":)" + seq +
              R"(,"sender_send_mono_ns":)" + ns + R"(,"receiver_recv_mono_ns":)" + ns + "}\n";
    }
  }
  return text;
}

// Two logs of two pairs each ask for four timelines at the limit: more windows in all than a build
// may hold, refused before anything is built, in little memory.
TEST(ProfileBuildCli, TimelinesOfAllDirectionsShareOneLimit) {
  TempDir dir;
  write_file(dir.file("a.ndjson"), far_apart_log({{2, 1}, {4, 3}}));
  write_file(dir.file("b.ndjson"), far_apart_log({{1, 2}, {3, 4}}));
  write_file(dir.file("p.json"), "previous profile\n");
  const auto r = run_in_small_memory({"--agent-a-log", dir.file("a.ndjson"), "--agent-b-log", dir.file("b.ndjson"),
                                      "--out", dir.file("p.json")},
                                     dir);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.err, "failed to build profile: raw-sample timelines of 4194280 windows in all exceed the limit of 2097152\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(dir.file("p.json")), "previous profile\n");
}

// One pair in each log: two timelines just within the limit, which need 3.4 GB to build. With 1 or
// 2 GB of address space the build runs out of memory and the partly built document is destroyed
// on the way out: the failure line, nothing written, no abort.
TEST(ProfileBuildCli, RunningOutOfMemoryWhileBuildingAtTheLimit) {
  if (!kSmallMemory) GTEST_SKIP() << "no address-space limit under the address sanitizer";
  TempDir dir;
  write_file(dir.file("a.ndjson"), far_apart_log({{2, 1}}));
  write_file(dir.file("b.ndjson"), far_apart_log({{1, 2}}));
  for (const unsigned kib : {1000000u, 2000000u}) {
    const auto r = run_in_small_memory({"--agent-a-log", dir.file("a.ndjson"), "--agent-b-log",
                                        dir.file("b.ndjson"), "--out", dir.file("out/p.json")},
                                       dir, kib);
    ASSERT_FALSE(r.timed_out) << kib;
    EXPECT_EQ(r.exit_code, 4) << kib;
    EXPECT_EQ(r.err, "failed to build profile: std::bad_alloc\n") << kib;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out"))) << kib;
  }
}

// A document read from outside input needs as much memory again as its longest array for the JSON
// library to destroy it. A 120 MB line holding an array of 60 million numbers, as a log line and as
// the session configuration, with 1 and 2 GB of address space: either it cannot be held (the
// Part's line) or it is held and then dropped (skipped or ignored), never an abort.
TEST(ProfileBuildCli, DocumentsTooLargeToDestroyInTheMemoryLeft) {
  if (!kSmallMemory) GTEST_SKIP() << "no address-space limit under the address sanitizer";
  TempDir dir;
  std::string numbers = "[";
  numbers.reserve(120000002);
  for (int i = 1; i < 60000000; ++i) numbers += "0,";
  numbers += "0]\n";
  write_file(dir.file("numbers.json"), numbers);
  numbers = std::string();
  write_file(dir.file("empty.ndjson"), "");
  for (const unsigned kib : {1000000u, 2000000u}) {
    auto r = run_in_small_memory({"--agent-a-log", dir.file("numbers.json"), "--agent-b-log", dir.file("empty.ndjson"),
                                  "--out", dir.file("log.json")},
                                 dir, kib);
    ASSERT_FALSE(r.timed_out);
    if (r.exit_code == 2) {
      EXPECT_EQ(r.err, "failed to load raw logs\n") << kib;
    } else {
      EXPECT_EQ(r.exit_code, 0) << kib << " " << r.err;
      EXPECT_EQ(json::parse(read_file(dir.file("log.json")))["quality"]["sample_count"], 1) << kib;  // parsed, unusable
    }

    r = run_in_small_memory({"--agent-a-log", dir.file("empty.ndjson"), "--agent-b-log", dir.file("empty.ndjson"),
                             "--session-config", dir.file("numbers.json"), "--out", dir.file("config.json")},
                            dir, kib);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << kib << " " << r.err;
    EXPECT_EQ(r.err.rfind("warning: ignoring --session-config (", 0), 0u) << kib << " " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
