/*
 * Runs the tolvix-scenario-export program as a child process and checks its command line, exit
 * codes, standard output and error text, and the scenario file it writes. Most tests build a Files
 * fixture, which puts a fixed profile and a copy of the permissive example capabilities in a
 * temporary directory. They then call run_program with option lists and compare the results
 * exactly. The exit codes checked are 0 for success or help, 1 for usage, 2 when the profile
 * cannot load, 3 when the capabilities cannot load, and 4 when export or writing fails. One test
 * first runs tolvix-profile-build, so the builder's real output is checked against what the
 * exporter writes.
 */
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

using json = nlohmann::json;
using testsupport::read_file;
using testsupport::run_program;
using testsupport::TempDir;
using testsupport::write_file;

const char* const kProgram = "tolvix-scenario-export";

// Usage errors and --help both print exactly this on standard output; only the exit code tells
// them apart (1 versus 0).
const std::string kUsage =
    "Usage:\n"
    "  tolvix-scenario-export --profile PATH --capabilities PATH --out PATH\n"
    "\n"
    "Options:\n"
    "  --help               Show this help\n"
    "  --profile PATH       network_profile.v1.json\n"
    "  --capabilities PATH  emulator_capabilities.v1.json\n"
    "  --out PATH           wan_emulator_scenario.v1.json output\n";

// A minimal profile built so that every derived value is easy to check: duration_sec 3 gives a
// 3000 ms timebase, rtt_p50_ms 2.5 halves to a 1.25 ms delay, and the integer duplicate rate 2
// must come out as the float 2.0.
const char* const kProfile = R"({
  "profile_id": "prof_42", "scenario_name": "cli",
  "measurement": {"duration_sec": 3, "window_ms": 1000},
  "endpoints": [{"agent_id": 1, "name": "agent_1"}, {"agent_id": 2, "name": "agent_2"}],
  "summary": {"combined_rtt_ms": {"p50": 2}},
  "directions": [{"id": "A_TO_B", "from_agent_id": 1, "to_agent_id": 2,
                  "duplicate": {"rate_pct": 2},
                  "timeline": [{"t_ms": 0, "duration_ms": 1000, "rtt_p50_ms": 2.5, "loss_pct": 1}]}]
})";

// The example file is only ever read; tests that need other capabilities overwrite the per-test
// copy instead.
std::string permissive_caps() { return testsupport::source_path("examples/capabilities-permissive.json"); }

// Members are initialised in declaration order, so dir must stay first: the path members call
// dir.file during their own initialisation.
struct Files {
  TempDir dir;
  std::string profile = dir.file("profile.json");
  std::string caps = dir.file("caps.json");
  std::string out = dir.file("scenario.json");
  // Only the two inputs are written; out is left absent so tests can check whether the program
  // created it.
  Files() {
    write_file(profile, kProfile);
    write_file(caps, read_file(permissive_caps()));
  }
};

TEST(ScenarioExportCli, UsageAndMissingOptions) {
  // Each list lacks a required option, leaves --out without a value, passes an empty value, or
  // uses an unknown option name; all of them must print usage with exit 1 and nothing on standard
  // error.
  const std::vector<std::vector<std::string>> incomplete = {
      {},
      {"--profile", "p.json", "--capabilities", "c.json"},
      {"--profile", "p.json", "--capabilities", "c.json", "--out"},  // the option has no value
      {"--profile", "", "--capabilities", "c.json", "--out", "o.json"},
      {"--profile", "p.json", "--caps", "c.json", "--out", "o.json"},
  };
  for (const auto& args : incomplete) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto r = run_program(kProgram, args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }

  // Real input paths are used here so that a run which ignored --help would produce f.out, which
  // is checked below.
  Files f;
  const std::vector<std::vector<std::string>> help = {
      {"--help"},
      {"--profile", "--help"},  // --help wins even as another option's value
      {"--profile", f.profile, "--capabilities", f.caps, "--out", f.out, "--help"},
  };
  for (const auto& args : help) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto r = run_program(kProgram, args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(f.out));
}

TEST(ScenarioExportCli, WritesTheScenarioAndPrintsThePath) {
  Files f;
  // Neither parent directory exists yet, so success also shows that the program creates them.
  const std::string out = f.dir.file("new/deeper/scenario.json");
  // The first occurrence of an option wins.
  const auto r = run_program(kProgram, {"--profile", f.profile, "--capabilities", f.caps, "--out", out,
                                        "--out", f.dir.file("other.json")});
  // ASSERT stops the test before reading a file that may not exist, and the program's error text
  // is attached to the failure.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, out + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(f.dir.file("other.json")));

  const std::string text = read_file(out);
  const json doc = json::parse(text);
  // Comparing against nlohmann's own dump(2) checks the whole layout at once: indent, key order
  // and the single trailing newline.
  EXPECT_EQ(text, doc.dump(2) + "\n");  // two-space indent, sorted keys, one final newline
  EXPECT_NE(text.find("\n  \"links\": [\n"), std::string::npos);
  EXPECT_EQ(doc.at("schema"), "vantorel.wan_emulator_scenario.v1");
  EXPECT_EQ(doc.at("scenario_name"), "cli_replay");
  EXPECT_EQ(doc.at("timebase").at("duration_ms"), 3000);
  const json& imp = doc.at("links").at(0).at("directions").at(0).at("impairments");
  // dump() of the parsed value shows whether the number was stored as a float; an integer would
  // print as "2".
  EXPECT_EQ(imp.at("duplicate").at("rate_pct").dump(), "2.0");
  // The delay is half the window's RTT: 0.5 × 2.5 = 1.25.
  EXPECT_EQ(imp.at("delay").at("timeline").at(0).at("delay_ms").dump(), "1.25");

  // Running again replaces the earlier file.
  write_file(out, std::string(100000, 'x'));
  // The 100000-byte filler is far longer than the new document, so a successful parse shows that
  // the old file was truncated rather than partly overwritten.
  const auto again = run_program(kProgram, {"--profile", f.profile, "--capabilities", f.caps, "--out", out});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NO_THROW(json::parse(read_file(out)));
}

TEST(ScenarioExportCli, UnreadableInputs) {
  Files f;
  // The capabilities path is a FIFO: opening it would block, so a quick exit shows it was never opened.
  const std::string fifo = f.dir.file("caps.fifo");
  // mode 0600 keeps the FIFO owner-only; a nonzero return would leave the rest of the test
  // meaningless, hence ASSERT.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The missing profile must stop the program before it opens the capabilities path; the 20 s
  // limit only bounds the hang if the FIFO were opened.
  auto r = run_program(kProgram, {"--profile", f.dir.file("missing.json"), "--capabilities", fifo, "--out", f.out},
                       {}, std::chrono::seconds(20));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "failed to load profile\n");
  EXPECT_EQ(r.out, "");

  struct Case {
    std::string profile_text;
    std::string caps_text;
    int exit_code;
    std::string err;
  };
  // Sixty-five levels of nesting fail while loading (exit 2 or 3), whereas the 64 levels used in
  // the next test load and fail only at export; the empty and truncated texts are plain parse
  // failures.
  const std::vector<Case> cases = {
      {"", read_file(permissive_caps()), 2, "failed to load profile\n"},
      {"{\"a\": ", read_file(permissive_caps()), 2, "failed to load profile\n"},
      {std::string(65, '[') + std::string(65, ']'), "{}", 2, "failed to load profile\n"},
      {kProfile, "", 3, "failed to load capabilities\n"},
      {kProfile, "{\"impairments\": ", 3, "failed to load capabilities\n"},
      {kProfile, std::string(65, '{'), 3, "failed to load capabilities\n"},
  };
  for (const auto& c : cases) {
    // Only the first 20 characters of each input are traced, which is enough to tell the cases
    // apart without printing the 65-bracket strings in full.
    SCOPED_TRACE(c.profile_text.substr(0, 20) + " / " + c.caps_text.substr(0, 20));
    write_file(f.profile, c.profile_text);
    write_file(f.caps, c.caps_text);
    r = run_program(kProgram, {"--profile", f.profile, "--capabilities", f.caps, "--out", f.out});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }

  // The profile is restored so that the next two runs each fail on exactly one input.
  write_file(f.profile, kProfile);
  r = run_program(kProgram, {"--profile", f.profile, "--capabilities", f.dir.file("none.json"), "--out", f.out});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "failed to load capabilities\n");
  // A directory given as the profile path counts as a load failure, with the same exit code as a
  // missing file.
  r = run_program(kProgram, {"--profile", f.dir.path().string(), "--capabilities", f.caps, "--out", f.out});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "failed to load profile\n");
  // None of the failing runs above may leave an output file behind.
  EXPECT_FALSE(std::filesystem::exists(f.out));
}

TEST(ScenarioExportCli, ExportFailuresCarryTheLibraryText) {
  Files f;
  struct Case {
    std::string profile;
    std::string caps;
    std::string err;
  };
  // Exporter errors pass nlohmann's exception text through after a fixed prefix: value() on a
  // non-object profile or capabilities document gives type_error 306, and a string where a boolean
  // is read gives type_error 302.
  const std::vector<Case> cases = {
      {"[]", "{}", "failed to export scenario: [json.exception.type_error.306] cannot use value() with array\n"},
      {"null", "{}", "failed to export scenario: [json.exception.type_error.306] cannot use value() with null\n"},
      {std::string(64, '[') + std::string(64, ']'), "{}",
       "failed to export scenario: [json.exception.type_error.306] cannot use value() with array\n"},
      {"{}", "[1]", "failed to export scenario: [json.exception.type_error.306] cannot use value() with array\n"},
      {R"({"directions": [{}]})", R"({"impairments": {"delay": {"supported": "yes"}}})",
       "failed to export scenario: [json.exception.type_error.302] type must be boolean, but is string\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile.substr(0, 30));
    write_file(f.profile, c.profile);
    write_file(f.caps, c.caps);
    const auto r = run_program(kProgram, {"--profile", f.profile, "--capabilities", f.caps, "--out", f.out});
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(f.out));
  }

  // Capabilities holding only null work as an empty document.
  write_file(f.profile, kProfile);
  // A null capabilities document loads and exports; the six warnings checked below come from the
  // missing capability entries.
  write_file(f.caps, "null");
  const auto r = run_program(kProgram, {"--profile", f.profile, "--capabilities", f.caps, "--out", f.out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(read_file(f.out)).at("metadata").at("warnings").size(), 6u);
}

// The profile builder's own documents, from both of its builds, carry every member the exporter
// reads under the names and types it reads them: each profile window and micro-outage comes out
// with the measured values.
TEST(ScenarioExportCli, ExportsWhatTheProfileBuilderWrites) {
  // Each fixture pair (raw_a/raw_b, summary_a/summary_b) is first turned into a profile, so the
  // exporter reads exactly what the builder writes.
  for (const std::string build : {"raw", "summary"}) {
    SCOPED_TRACE(build);
    TempDir dir;
    const std::string profile_path = dir.file("profile.json");
    const std::string fixtures = testsupport::source_path("tests/profile/fixtures/");
    const auto built = run_program("tolvix-profile-build", {"--agent-a-log", fixtures + build + "_a.ndjson",
                                                            "--agent-b-log", fixtures + build + "_b.ndjson",
                                                            "--out", profile_path});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    const std::string out = dir.file("scenario.json");
    const auto r = run_program(kProgram, {"--profile", profile_path, "--capabilities", permissive_caps(), "--out", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const json profile = json::parse(read_file(profile_path));
    const json scenario = json::parse(read_file(out));
    EXPECT_EQ(scenario.at("source_profile_id"), profile.at("profile_id"));
    EXPECT_EQ(scenario.at("scenario_name"), "vantorel_profile_replay");
    EXPECT_EQ(scenario.at("metadata").at("measurement"), profile.at("measurement"));
    EXPECT_EQ(scenario.at("timebase").at("duration_ms").get<std::int64_t>(),
              profile.at("measurement").at("duration_sec").get<std::int64_t>() * 1000);
    // The default one-way delay is half the combined round-trip median, matching the 0.5 factor
    // applied to each window below.
    const double default_delay = 0.5 * profile.at("summary").at("combined_rtt_ms").at("p50").get<double>();

    const json& directions = profile.at("directions");
    const json& entries = scenario.at("links").at(0).at("directions");
    ASSERT_FALSE(directions.empty());
    ASSERT_EQ(entries.size(), directions.size());
    for (std::size_t i = 0; i < directions.size(); ++i) {
      const json& d = directions[i];
      const json& imp = entries[i].at("impairments");
      EXPECT_EQ(entries[i].at("id"), d.at("id"));
      EXPECT_EQ(imp.at("delay").at("default").at("delay_ms").get<double>(), default_delay);
      EXPECT_EQ(imp.at("delay").at("default").at("jitter_ms"), d.at("jitter").at("inter_arrival_jitter_p95_ms"));

      const json& windows = d.at("timeline");
      ASSERT_FALSE(windows.empty());
      const json& delay_windows = imp.at("delay").at("timeline");
      const json& loss_windows = imp.at("loss").at("timeline");
      ASSERT_EQ(delay_windows.size(), windows.size());
      // The loss timeline has one entry per profile window, so micro-outages do not add windows;
      // they appear in loss.events, checked further down.
      ASSERT_EQ(loss_windows.size(), windows.size());  // outages are kept as events here
      for (std::size_t w = 0; w < windows.size(); ++w) {
        for (const char* span : {"t_ms", "duration_ms"}) {
          EXPECT_EQ(delay_windows[w].at(span), windows[w].at(span));
          EXPECT_EQ(loss_windows[w].at(span), windows[w].at(span));
        }
        EXPECT_EQ(delay_windows[w].at("delay_ms").get<double>(), 0.5 * windows[w].at("rtt_p50_ms").get<double>());
        EXPECT_EQ(delay_windows[w].at("jitter_ms"), windows[w].at("jitter_p95_ms"));
        EXPECT_EQ(loss_windows[w].at("loss_pct"), windows[w].at("loss_pct"));
      }

      // Micro-outage start times are collected in profile order and compared position by position
      // with the exported loss events.
      std::vector<std::uint64_t> outage_starts;
      for (const json& event : d.at("events")) {
        if (event.at("type") == "micro_outage") outage_starts.push_back(event.at("start_t_ms").get<std::uint64_t>());
      }
      const json& kept = imp.at("loss").at("events");
      ASSERT_EQ(kept.size(), outage_starts.size());
      for (std::size_t e = 0; e < kept.size(); ++e) EXPECT_EQ(kept[e].at("t_ms").get<std::uint64_t>(), outage_starts[e]);

      const json& loss = d.at("loss");
      EXPECT_EQ(imp.at("loss").at("default_loss_pct"), loss.at("avg_loss_pct"));
      const json& burst = imp.at("loss").at("burst");
      for (const char* member : {"p", "r", "loss_rate", "mean_burst_len"}) {
        // The expected value falls back to 0 through value(), so a Gilbert-Elliott member missing
        // from the profile must be exported as 0.
        EXPECT_EQ(burst.at(member).get<double>(), loss.at("gilbert_elliott").value(member, 0.0)) << member;
      }
      EXPECT_EQ(burst.at("burst_count").get<std::uint64_t>(),
                loss.at("gilbert_elliott").value("burst_count", std::uint64_t{0}));
      EXPECT_EQ(imp.at("reorder").at("rate_pct"), d.at("reorder").at("rate_pct"));
      EXPECT_EQ(imp.at("reorder").at("max_depth"), d.at("reorder").at("max_depth"));
      EXPECT_EQ(imp.at("duplicate").at("rate_pct"), d.at("duplicate").at("rate_pct"));
    }
  }
}

TEST(ScenarioExportCli, UnwritableOutputIsAFailure) {
  Files f;
  write_file(f.dir.file("plain"), "x");
  // Three kinds of unwritable path: a directory, a path under a regular file, and /dev/full, which
  // opens but refuses every write; /dev/full is added only where it exists.
  std::vector<std::string> outs = {f.dir.path().string(), f.dir.file("plain/scenario.json")};
  if (std::filesystem::exists("/dev/full")) outs.push_back("/dev/full");
  for (const auto& out : outs) {
    SCOPED_TRACE(out);
    const auto r = run_program(kProgram, {"--profile", f.profile, "--capabilities", f.caps, "--out", out});
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.err, "failed to write scenario\n");
    EXPECT_EQ(r.out, "");
  }
  // The failed run beneath "plain" must leave that file's content untouched.
  EXPECT_EQ(read_file(f.dir.file("plain")), "x");

  // A small document stays in the stream's buffer until it is flushed: that failure counts too.
  if (std::filesystem::exists("/dev/full")) {
    write_file(f.profile, "{}");
    // "{}" serves as both profile and capabilities, so the exported document is small; the write
    // to /dev/full then fails only when the buffer is flushed, and that failure must still give
    // exit 4.
    const auto r = run_program(kProgram, {"--profile", f.profile, "--capabilities", f.profile, "--out", "/dev/full"});
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.err, "failed to write scenario\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
