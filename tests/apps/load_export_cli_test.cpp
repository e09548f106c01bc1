// tolvix-load's scenario and device-scenario modes: their misuse and failure lines, the optional
// peer report and capabilities files, and reports from the load tester's own builders.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/bitmap_codec.hpp"
#include "analytics/burst_model.hpp"
#include "analytics/load_metrics.hpp"
#include "analytics/loss_detector.hpp"
#include "load/load_report.hpp"
#include "load/load_types.hpp"
#include "support/address_space.hpp"
#include "support/process.hpp"

namespace {

using json = nlohmann::json;
using testsupport::kAddressSanitizer;
using testsupport::read_file;
using testsupport::run_program;
using testsupport::TempDir;
using testsupport::write_file;

const char* const kScenarioUsage =
    "tolvix-load scenario requires --report PATH --out PATH [--report-peer PATH] [--caps PATH]\n";
const char* const kDeviceUsage = "tolvix-load device-scenario requires --report PATH --out PATH [--report-peer PATH]\n";

// A corrected report with two windows.
const char* const kReport = R"({
  "schema": "vantorel.load_report.v2", "direction": "A_TO_B", "loss_method": "forward_truth",
  "capacity_mbps": 100.0, "capacity_l2_mbps": 98.0, "capacity_payload_mbps": 94.0,
  "working_point": {"loss_pct": 1.0, "rtt_p50_ms": 10.0},
  "burst_loss": {"model": "gilbert_elliott", "p": 0.01, "r": 0.5, "mean_burst_len": 2.0, "loss_pct": 1.0},
  "working_timeline": [
    {"t_ms": 0.0, "duration_ms": 1000.0, "rtt_p50_ms": 10.0, "rtt_p95_ms": 12.0, "loss_pct": 1.0},
    {"t_ms": 1000.0, "duration_ms": 1000.0, "rtt_p50_ms": 11.0, "rtt_p95_ms": 12.0, "loss_pct": 0.0}]})";

const char* const kPeerReport = R"({"direction": "B_TO_A", "loss_method": "round_trip", "capacity_mbps": 40.0,
  "working_point": {"loss_pct": 0.0, "rtt_p50_ms": 10.0},
  "working_timeline": [{"t_ms": 0.0, "duration_ms": 1000.0, "rtt_p50_ms": 10.0, "rtt_p95_ms": 10.0}]})";

// A value nested far deeper than any document the programs accept.
std::string deeply_nested(std::size_t depth) {
  return R"({"direction": "A_TO_B", "working_point": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// A report whose working timeline holds `windows` copies of `window`.
std::string timeline_report(std::uint64_t windows, const std::string& window) {
  std::string text = R"({"direction": "A_TO_B", "working_timeline": [)";
  text.reserve(text.size() + windows * (window.size() + 1) + 3);
  for (std::uint64_t i = 0; i < windows; ++i) text += (i == 0 ? "" : ",") + window;
  return text + "]}";
}

json read_json(const std::string& path) { return json::parse(read_file(path)); }

// The output as every document is written: two-space indentation and a final newline.
void expect_document_form(const std::string& path) {
  const std::string text = read_file(path);
  EXPECT_EQ(text, json::parse(text).dump(2) + "\n");
}

TEST(LoadExportCli, MisuseAndFailures) {
  TempDir dir;
  const std::string report = dir.file("report.json");
  write_file(report, kReport);
  write_file(dir.file("broken.json"), R"({"direction": )");
  write_file(dir.file("trailing.json"), std::string(kReport) + " {}");
  write_file(dir.file("empty.json"), "");
  write_file(dir.file("deep.json"), deeply_nested(100000));
  write_file(dir.file("array.json"), "[1, 2]");
  write_file(dir.file("bad_peer.json"), "[]");
  write_file(dir.file("too_long.json"), timeline_report(vt::kMaxTimelineWindows + 1, "null"));
  const std::string too_long_line = ": working timeline of 1048577 windows exceeds the limit of 1048576\n";
  const std::string out = dir.file("out.json");
  const std::string no_dir_out = dir.file("missing/out.json");
  const std::string mem = "/proc/self/mem";
  const std::string cannot_read_mem = "tolvix-load: cannot read /proc/self/mem\n";

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"scenario"}, 1, kScenarioUsage},
      {{"scenario", "--report", report}, 1, kScenarioUsage},
      {{"scenario", "--out", out}, 1, kScenarioUsage},
      {{"scenario", "--out", out, "--report"}, 1, kScenarioUsage},  // an option last has no value
      {{"device-scenario", "--report", report}, 1, kDeviceUsage},
      {{"device-scenario", "--out", out}, 1, kDeviceUsage},
      {{"scenario", "--report", dir.file("none.json"), "--out", out}, 2,
       "tolvix-load: cannot read " + dir.file("none.json") + "\n"},
      {{"device-scenario", "--report", dir.path().string(), "--out", out}, 2,
       "tolvix-load: cannot read " + dir.path().string() + "\n"},
      // /proc/self/mem opens but its first read fails (nothing is mapped at address 0): a file that
      // cannot be read whole, whether it is the report or an optional input.
      {{"scenario", "--report", mem, "--out", out}, 2, cannot_read_mem},
      {{"scenario", "--report", report, "--report-peer", mem, "--out", out}, 2, cannot_read_mem},
      {{"scenario", "--report", report, "--caps", mem, "--out", out}, 2, cannot_read_mem},
      {{"device-scenario", "--report", report, "--report-peer", mem, "--out", out}, 2, cannot_read_mem},
      {{"scenario", "--report", dir.file("broken.json"), "--out", out}, 2,
       "tolvix-load: " + dir.file("broken.json") + " is not valid JSON\n"},
      {{"device-scenario", "--report", dir.file("trailing.json"), "--out", out}, 2,
       "tolvix-load: " + dir.file("trailing.json") + " is not valid JSON\n"},
      {{"scenario", "--report", dir.file("empty.json"), "--out", out}, 2,
       "tolvix-load: " + dir.file("empty.json") + " is not valid JSON\n"},
      {{"scenario", "--report", dir.file("deep.json"), "--out", out}, 2,
       "tolvix-load: " + dir.file("deep.json") + " is not valid JSON\n"},
      {{"device-scenario", "--report", dir.file("deep.json"), "--out", out}, 2,
       "tolvix-load: " + dir.file("deep.json") + " is not valid JSON\n"},
      {{"scenario", "--report", dir.file("array.json"), "--out", out}, 4,
       "tolvix-load: failed to build scenario from " + dir.file("array.json") +
           ": [json.exception.type_error.306] cannot use value() with array\n"},
      {{"device-scenario", "--report", dir.file("array.json"), "--out", out}, 4,
       "tolvix-load: failed to build device scenario from " + dir.file("array.json") +
           ": [json.exception.type_error.306] cannot use value() with array\n"},
      {{"device-scenario", "--report", report, "--report-peer", dir.file("bad_peer.json"), "--out", out}, 4,
       "tolvix-load: failed to build device scenario from " + report +
           ": [json.exception.type_error.306] cannot use value() with array\n"},
      // A timeline past the bound is refused before anything is built; the line names the report
      // whose timeline it is.
      {{"scenario", "--report", dir.file("too_long.json"), "--out", out}, 4,
       "tolvix-load: failed to build scenario from " + dir.file("too_long.json") + too_long_line},
      {{"device-scenario", "--report", dir.file("too_long.json"), "--out", out}, 4,
       "tolvix-load: failed to build device scenario from " + dir.file("too_long.json") + too_long_line},
      {{"scenario", "--report", report, "--report-peer", dir.file("too_long.json"), "--out", out}, 4,
       "tolvix-load: failed to build scenario from " + dir.file("too_long.json") + too_long_line},
      {{"device-scenario", "--report", report, "--report-peer", dir.file("too_long.json"), "--out", out}, 4,
       "tolvix-load: failed to build device scenario from " + dir.file("too_long.json") + too_long_line},
      {{"scenario", "--report", report, "--out", no_dir_out}, 3, "tolvix-load: cannot write " + no_dir_out + "\n"},
      {{"device-scenario", "--report", report, "--out", no_dir_out}, 3,
       "tolvix-load: cannot write " + no_dir_out + "\n"},
      {{"scenario", "--report", report, "--out", "/dev/full"}, 3, "tolvix-load: cannot write /dev/full\n"},
      {{"device-scenario", "--report", report, "--out", "/dev/full"}, 3, "tolvix-load: cannot write /dev/full\n"},
      {{"scenario", "--report", report, "--out", dir.path().string()}, 3,
       "tolvix-load: cannot write " + dir.path().string() + "\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const auto r = run_program("tolvix-load", c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");  // no result line, no usage text
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));  // the missing directory is not created
}

TEST(LoadExportCli, ResultLinesAndOptionalInputs) {
  TempDir dir;
  const std::string report = dir.file("report.json");
  const std::string peer = dir.file("peer.json");
  write_file(report, kReport);
  write_file(peer, kPeerReport);
  write_file(dir.file("null.json"), "null");
  write_file(dir.file("broken.json"), "{");
  write_file(dir.file("deep.json"), deeply_nested(100000));
  const std::string out = dir.file("scenario.json");

  // The built-in capabilities replay everything the report allows.
  auto r = run_program("tolvix-load", {"scenario", "--report", report, "--out", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "tolvix-load: wrote replay scenario " + out + "\n");
  EXPECT_EQ(r.err, "");
  expect_document_form(out);
  json scenario = read_json(out);
  json directions = scenario.at("links").at(0).at("directions");
  ASSERT_EQ(directions.size(), 1u);
  EXPECT_EQ(directions[0].at("impairments").at("loss").at("mode"), "burst");
  EXPECT_EQ(directions[0].at("impairments").at("delay").at("mode"), "timeseries");
  EXPECT_EQ(directions[0].at("impairments").at("bandwidth").at("rate_mbps"), 100.0);

  // An unreadable, unparsable or too deep --caps or --report-peer is left out without a word.
  for (const std::string& bad : {dir.file("none.json"), dir.file("broken.json"), dir.file("deep.json"),
                                dir.path().string()}) {
    SCOPED_TRACE(bad);
    r = run_program("tolvix-load", {"scenario", "--report", report, "--out", out, "--caps", bad, "--report-peer", bad});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    directions = read_json(out).at("links").at(0).at("directions");
    ASSERT_EQ(directions.size(), 1u);
    EXPECT_EQ(directions[0].at("impairments").at("loss").at("mode"), "burst");

    r = run_program("tolvix-load", {"device-scenario", "--report", report, "--out", out, "--report-peer", bad});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(read_json(out).at("steps").at(0).at("config").at("direction_b_to_a").at("enabled").get<bool>());
  }

  // A --caps file holding null replaces the built-in document: nothing is supported. A peer
  // report holding null is no peer report.
  r = run_program("tolvix-load", {"scenario", "--report", report, "--out", out, "--caps", dir.file("null.json"),
                                  "--report-peer", dir.file("null.json")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  directions = read_json(out).at("links").at(0).at("directions");
  ASSERT_EQ(directions.size(), 1u);
  const json disabled = {{"enabled", false}, {"reason", "not_supported_by_emulator"}};
  EXPECT_EQ(directions[0].at("impairments"),
            (json{{"bandwidth", disabled}, {"loss", disabled}, {"delay", disabled}}));

  // A readable peer report adds its direction.
  r = run_program("tolvix-load", {"scenario", "--report", report, "--out", out, "--report-peer", peer});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  directions = read_json(out).at("links").at(0).at("directions");
  ASSERT_EQ(directions.size(), 2u);
  EXPECT_EQ(directions[1].at("id"), "B_TO_A");

  const std::string device = dir.file("device.json");
  r = run_program("tolvix-load", {"device-scenario", "--report", report, "--out", device, "--report-peer", peer});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "tolvix-load: wrote device scenario " + device + " (2 steps)\n");
  EXPECT_EQ(r.err, "");
  expect_document_form(device);
  const json steps = read_json(device).at("steps");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_TRUE(steps[1].at("config").at("direction_b_to_a").at("enabled").get<bool>());
  EXPECT_EQ(read_json(device).at("measured_capacity_mbps"), (json{{"a_to_b", 100.0}, {"b_to_a", 40.0}}));
}

// Hostile step times give fixed values rather than undefined conversions.
TEST(LoadExportCli, HostileStepTimesAreWrittenDefined) {
  TempDir dir;
  const std::string report = dir.file("report.json");
  write_file(report, R"({"working_timeline": [{"t_ms": -5000, "duration_ms": 1000}, {"t_ms": 1e300}]})");
  const std::string out = dir.file("device.json");
  const auto r = run_program("tolvix-load", {"device-scenario", "--report", report, "--out", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "tolvix-load: wrote device scenario " + out + " (2 steps)\n");
  const json doc = read_json(out);
  EXPECT_EQ(doc.at("steps").at(0).at("at_ms").get<std::uint64_t>(), 18446744073709546617ull);
  EXPECT_EQ(doc.at("steps").at(0).at("label"), "t=-5s");
  EXPECT_EQ(doc.at("steps").at(1).at("at_ms").get<std::uint64_t>(), 0u);
  EXPECT_EQ(doc.at("steps").at(1).at("label"), "t=0s");
  EXPECT_EQ(doc.at("duration_seconds"), 0);
}

// A small session result: 1000 packets planned at 10 Mbps over 2 s, 20 of them lost in two bursts.
vt::LoadResult session_result(vt::SeqBitset* received) {
  vt::LoadResult result;
  result.knee.found = true;
  result.knee.capacity_mbps = 12.66;
  result.knee.trigger = "latency";
  result.working_mbps = 10.0;
  result.offered_count = 1000;
  result.datagram_bytes = 1200;
  result.timeline_duration_ms = 2000;
  result.timeline_window_ms = 1000;
  for (std::uint64_t s = 1; s <= 1000; ++s) {
    if ((s > 100 && s <= 110) || (s > 600 && s <= 610)) continue;
    received->set(s);
    if (s % 10 == 0) {
      result.rtt_seqs.push_back(s);
      result.rtt_ms.push_back(4.0 + static_cast<double>(s % 7));
    }
  }
  result.received = *received;
  result.working_level.offered_mbps = 10.0;
  result.working_level.delivered_mbps = 9.8;
  result.working_level.loss_pct = 2.0;
  result.working_level.rtt_p50_ms = 7.0;
  result.burst_model = vt::fit_burst_loss(vt::loss_trace(*received, 1000));
  result.working_timeline = vt::build_working_timeline(*received, 1000, result.rtt_seqs, result.rtt_ms, 2000, 1000,
                                                       nullptr, nullptr);
  return result;
}

TEST(LoadExportCli, ReportsFromTheLoadTesterGoThroughBothExports) {
  TempDir dir;
  vt::SeqBitset received;
  const vt::LoadResult result = session_result(&received);
  const json round_trip = vt::load_result_to_json(result, "A_TO_B");
  const json forward = vt::load_result_to_json(result, "loopback", received);
  const json corrected = vt::patch_report_forward_truth(round_trip, received, nullptr, nullptr);
  // Nothing came back during the final run: the working point's figures are null; the correction
  // with the peer's record fills in loss and delivered rate, the round-trip time stays null.
  json not_measured = round_trip;
  for (const char* key : {"loss_pct", "delivered_mbps", "delivered_payload_mbps", "delivered_l2_mbps", "rtt_p50_ms"}) {
    ASSERT_TRUE(not_measured.at("working_point").contains(key)) << key;
    not_measured["working_point"][key] = nullptr;
  }
  const json corrected_not_measured = vt::patch_report_forward_truth(not_measured, received, nullptr, nullptr);
  json peer = vt::load_result_to_json(result, "B_TO_A");

  struct Case {
    const char* name;
    json report;
    const char* scenario_loss_mode;  // nullptr: the not-corrected form
    bool device_loss_on;
  };
  const std::vector<Case> cases = {
      {"round trip", round_trip, nullptr, false},
      {"forward truth", forward, "burst", true},
      {"corrected", corrected, "burst", true},
      {"not measured", not_measured, nullptr, false},
      {"corrected after not measured", corrected_not_measured, "burst", true},
  };
  write_file(dir.file("peer.json"), peer.dump(2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = dir.file("report.json");
    write_file(report, c.report.dump(2) + "\n");

    auto r = run_program("tolvix-load", {"scenario", "--report", report, "--report-peer", dir.file("peer.json"),
                                         "--out", dir.file("scenario.json")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json directions = read_json(dir.file("scenario.json")).at("links").at(0).at("directions");
    ASSERT_EQ(directions.size(), 2u);
    const json& loss = directions[0].at("impairments").at("loss");
    if (c.scenario_loss_mode == nullptr) {
      EXPECT_EQ(loss.at("enabled"), false);
      EXPECT_EQ(loss.at("reason"), "loss_not_forward_truth_corrected__run_recompute_or_use_light_profile");
    } else {
      EXPECT_EQ(loss.at("mode"), c.scenario_loss_mode);
      EXPECT_EQ(loss.at("loss_pct"), 2.0);
      EXPECT_EQ(loss.at("r"), 0.1);  // two bursts over 20 lost packets
    }
    EXPECT_EQ(directions[0].at("impairments").at("delay").at("timeline").size(), 2u);
    EXPECT_EQ(directions[1].at("impairments").at("loss").at("enabled"), false);

    r = run_program("tolvix-load", {"device-scenario", "--report", report, "--report-peer", dir.file("peer.json"),
                                    "--out", dir.file("device.json")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "tolvix-load: wrote device scenario " + dir.file("device.json") + " (2 steps)\n");
    const json steps = read_json(dir.file("device.json")).at("steps");
    ASSERT_EQ(steps.size(), 2u);
    for (const auto& step : steps) {
      const json& a_loss = step.at("config").at("direction_a_to_b").at("loss");
      EXPECT_EQ(a_loss.at("mode"), c.device_loss_on ? 5 : 0);
      EXPECT_EQ(step.at("config").at("direction_b_to_a").at("loss").at("mode"), 0);
    }
  }
}

// ---- running out of memory ----

// Runs tolvix-load with its address space limited to `limit_mib` MiB.
testsupport::RunResult run_in_address_space(std::uint64_t limit_mib, const std::vector<std::string>& args,
                                            const TempDir& dir) {
  return testsupport::run_in_address_space("tolvix-load", limit_mib, args, dir);
}

// Whether an export run under a limit ended with one of its own lines and exit codes: written,
// the report not read, the document not built or not written. An abort (std::terminate) or a
// signal is none of these. Returns the exit code.
int expect_ended_with_a_line(const testsupport::RunResult& r, const std::string& what, const std::string& report,
                             const std::string& out) {
  switch (r.exit_code) {
    case 0:
      EXPECT_EQ(r.out.rfind("tolvix-load: wrote ", 0), 0u) << r.out;
      break;
    case 2:
      EXPECT_EQ(r.err, "tolvix-load: cannot read " + report + "\n");
      break;
    case 3:
      EXPECT_EQ(r.err, "tolvix-load: cannot write " + out + "\n");
      break;
    case 4:
      EXPECT_EQ(r.err, "tolvix-load: failed to build " + what + " from " + report + ": std::bad_alloc\n");
      break;
    default:
      ADD_FAILURE() << "exit " << r.exit_code << ", stderr: " << r.err;
  }
  if (r.exit_code != 0) {
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  return r.exit_code;
}

// Running out of memory while building or writing a document ends with the mode's own line, never
// in std::terminate. Destroying the partly built documents while unwinding needs memory too; the
// process keeps a reserve for that.
TEST(LoadExportCli, RunningOutOfMemoryEndsWithTheModesLine) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here";
  TempDir dir;
  const std::string bound = dir.file("bound.json");
  write_file(bound, timeline_report(vt::kMaxTimelineWindows, "{}"));
  const std::string out = dir.file("out.json");

  // At the bound a device scenario takes about 4.8 GB and the neutral scenario of a report and a
  // peer report about 1.6 GB: both builds run out.
  auto r = run_in_address_space(512, {"device-scenario", "--report", bound, "--out", out}, dir);
  EXPECT_EQ(expect_ended_with_a_line(r, "device scenario", bound, out), 4);
  r = run_in_address_space(512, {"scenario", "--report", bound, "--report-peer", bound, "--out", out}, dir);
  EXPECT_EQ(expect_ended_with_a_line(r, "scenario", bound, out), 4);

  // The device scenario of 20,000 windows: the smallest limit it is written under, to 4 MiB. Just
  // below it the document is built but its text does not fit: "cannot write", exit 3. Every run on
  // the way ends with a line.
  const std::string report = dir.file("report.json");
  write_file(report, timeline_report(20000, "{}"));
  const std::vector<std::string> args = {"device-scenario", "--report", report, "--out", out};
  std::uint64_t too_small = 16;
  std::uint64_t enough = 1024;
  ASSERT_EQ(expect_ended_with_a_line(run_in_address_space(enough, args, dir), "device scenario", report, out), 0);
  while (enough - too_small > 4) {
    const std::uint64_t limit = too_small + (enough - too_small) / 2;
    SCOPED_TRACE(limit);
    std::filesystem::remove(out);
    if (expect_ended_with_a_line(run_in_address_space(limit, args, dir), "device scenario", report, out) == 0) {
      enough = limit;
    } else {
      too_small = limit;
    }
  }
  std::filesystem::remove(out);
  SCOPED_TRACE(too_small);
  EXPECT_EQ(expect_ended_with_a_line(run_in_address_space(too_small, args, dir), "device scenario", report, out), 3);
}

// An input too large for the memory left, whether its text cannot be held or its document cannot
// be built, ends with that file's "cannot read" line and exit 2, in every mode and for the optional
// inputs too: never a shorter text read, never the input left out. Nothing is written.
TEST(LoadExportCli, InputsTooLargeForTheMemoryLeftCannotBeRead) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here";
  TempDir dir;
  // 40 million numbers: 80 MB of text, about 640 MB once parsed, under a limit of 384 MiB.
  std::string numbers = "[1";
  numbers.reserve(80000000);
  for (int i = 1; i < 40000000; ++i) numbers += ",1";
  numbers += "]";
  const std::string huge_report = dir.file("huge_report.json");
  write_file(huge_report, R"({"working_point": {"loss_pct": 0.0}, "padding": )" + numbers + "}");
  const std::string huge_record = dir.file("huge_record.json");
  write_file(huge_record, R"({"received_seqs": )" + numbers + "}");
  numbers.clear();
  numbers.shrink_to_fit();

  // Valid documents of 56 MB read in 78 MiB, where the memory reserve leaves less than that: their
  // text cannot be held, though a part of it could once the reserve is given back.
  constexpr std::uint64_t kLimitMib = 78;
  constexpr std::size_t kLarge = 56000000;
  const auto padded = [&](const std::string& name, const std::string& text) {
    write_file(dir.file(name), text + std::string(kLarge - text.size(), ' '));
    return dir.file(name);
  };
  const std::string large_record =
      padded("large_record.json", R"({"capped":false,"encoding":"bitmap_b64","level":"working","received":")" +
                                      std::string(kLarge - 200, 'A') + R"(","received_count":0})");
  const std::string large_report = padded("large_report.json", kPeerReport);
  // Bandwidth not replayable: left out, the built-in capabilities would replay it.
  const std::string large_caps =
      padded("large_caps.json", R"({"impairments": {"bandwidth": {"supported": false}}})");

  const std::string report = dir.file("report.json");
  write_file(report, kReport);
  const std::string record = dir.file("record.json");
  write_file(record, R"({"received_seqs": [1, 2]})");
  const std::string out = dir.file("out.json");
  // The limit leaves room for small inputs: it is the large ones that fail.
  ASSERT_EQ(run_in_address_space(kLimitMib, {"scenario", "--report", report, "--report-peer", report, "--out", out},
                                 dir)
                .exit_code,
            0);
  std::filesystem::remove(out);

  const struct {
    std::uint64_t limit_mib;
    std::vector<std::string> args;
    std::string unreadable;
  } cases[] = {
      {384, {"recompute", "--report", huge_report, "--forward-record", record}, huge_report},
      {384, {"recompute", "--report", report, "--forward-record", huge_record}, huge_record},
      {kLimitMib, {"recompute", "--report", report, "--forward-record", large_record}, large_record},
      {kLimitMib, {"scenario", "--report", report, "--report-peer", large_report, "--out", out}, large_report},
      {kLimitMib, {"device-scenario", "--report", large_report, "--out", out}, large_report},
      {kLimitMib, {"scenario", "--report", report, "--caps", large_caps, "--out", out}, large_caps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unreadable);
    const auto r = run_in_address_space(c.limit_mib, c.args, dir);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "tolvix-load: cannot read " + c.unreadable + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  EXPECT_EQ(read_file(report), kReport);
}

// Correcting a report too large for the memory left: the correction runs out, the report is
// taken apart rather than destroyed (which would allocate while unwinding), and the corrected
// report that cannot be made cannot be written. 1,000,000 windows and a member of 16.7 million
// zeros: 57 MB of text.
TEST(LoadExportCli, RecomputeRunningOutOfMemoryWhileCorrectingCannotWrite) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here";
  TempDir dir;
  std::string text = R"({"working_point": {"offered_count": 1000000, "offered_mbps": 10.0}, "working_timeline": [)";
  text.reserve(60000000);
  for (int i = 0; i < 1000000; ++i) text += i == 0 ? R"({"duration_ms":1000.0})" : R"(,{"duration_ms":1000.0})";
  text += R"(], "zeros": [0)";
  for (int i = 1; i < 16777216; ++i) text += ",0";
  text += "]}";
  const std::string report = dir.file("report.json");
  write_file(report, text);
  const std::string record = dir.file("record.json");
  write_file(record, R"({"received": "/w=="})");
  const std::string out = dir.file("out.json");

  for (const std::uint64_t limit_mib : {830, 976}) {
    SCOPED_TRACE(limit_mib);
    const auto r = run_in_address_space(
        limit_mib, {"recompute", "--report", report, "--forward-record", record, "--out", out}, dir);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "tolvix-load: cannot write " + out + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

}  // namespace
