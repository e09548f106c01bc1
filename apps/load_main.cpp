// tolvix-load: how much UDP load a path carries before it degrades. Runs one mode: the loopback
// load test, the peer-side responder, the one-way test against a remote responder, the two two-way
// modes, the correction of a report with the peer's forward record, and the two replay scenario
// exports of load reports.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/arg_value.hpp"
#include "analytics/bitmap_codec.hpp"
#include "analytics/close_on_exit.hpp"
#include "analytics/json_util.hpp"
#include "analytics/load_metrics.hpp"
#include "analytics/memory_reserve.hpp"
#include "analytics/number_text.hpp"
#include "analytics/output_file.hpp"
#include "load/load_report.hpp"
#include "load/load_runner.hpp"
#include "load/load_session_udp.hpp"
#include "load/load_types.hpp"
#include "net/platform.hpp"
#include "net/stop_signals.hpp"
#include "scenario/device_scenario.hpp"
#include "scenario/load_scenario.hpp"
#include "scenario/scenario_json.hpp"

namespace {

using json = nlohmann::json;

// The loopback mode's fixed ports on 127.0.0.1.
constexpr std::uint16_t kLoopbackResponderPort = 39790;
constexpr std::uint16_t kLoopbackSenderPort = 39791;

// Set by SIGINT and SIGTERM; ends the responder mode's serving loop.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler may only touch a lock-free flag");

void on_signal(int) { g_stop.store(true); }

void help() {
  std::cout << "Usage:\n"
            << "  tolvix-load loopback --out PATH [options]   self-contained loopback load test\n"
            << "  tolvix-load responder --listen IP:PORT      peer-side load responder (run on the peer)\n"
            << "  tolvix-load bidir --peer IP:PORT --out PATH [--forward-out PATH]   coordinator side\n"
            << "  tolvix-load bidir-peer --out PATH [--forward-out PATH]            peer side (NAT-friendly)\n"
            << "  tolvix-load recompute --report PATH --forward-record PATH [--out PATH]\n"
            << "                                          correct a report's loss with the peer's record\n"
            << "  tolvix-load scenario --report PATH --out PATH [--report-peer PATH] [--caps PATH]\n"
            << "                                          export a neutral WAN-emulator replay scenario\n"
            << "  tolvix-load device-scenario --report PATH --out PATH [--report-peer PATH]\n"
            << "                                          export the emulator's native scenario.json\n"
            << "\n"
            << "Options (loopback):\n"
            << "  --out PATH              load_report.v2 JSON output path\n"
            << "  --max-mbps N            ramp ceiling, L1 wire Mbps (default 50)\n"
            << "  --start-mbps N          ramp floor, L1 wire Mbps (default 1)\n"
            << "  --duration SEC          working-point characterization seconds (default 5)\n"
            << "  --level-dwell-ms MS     per ramp level dwell (default 1000)\n"
            << "  --packet-bytes N        UDP datagram payload size, >=50 (default 1200); on-wire L1 = N+66 B/pkt "
               "(untagged Ethernet)\n"
            << "  (reported Mbps are L1 wire rate = datagram + IP/UDP/Eth/FCS/preamble/IFG; payload/L2/L3 in the "
               "report)\n"
            << "  --work-percent P        working load = P% of capacity (default: auto, just below knee)\n"
            << "  --refine-iters N        capacity bisection rounds near the knee (default 4; 0 = off)\n"
            << "  --refine-dwell-ms MS    per refinement probe hold (0 = max(level-dwell, 4000))\n";
}

// ---- options ----

std::string arg(int argc, char** argv, const std::string& name, const std::string& fallback) {
  return vt::arg_value(argc, argv, name, fallback);
}

[[noreturn]] void die_bad_arg(const std::string& name, const std::string& text) {
  std::cerr << "tolvix-load: bad value for " << name << ": '" << text << "'\n";
  std::exit(2);
}

// Decimal digits only, no sign or blank, within [min_value, max_value]. Every bound of this
// program fits 32 bits, so a text beyond them is out of range whatever its width.
std::uint64_t arg_u64(int argc, char** argv, const std::string& name, const std::string& fallback,
                      std::uint64_t min_value, std::uint64_t max_value) {
  const std::string text = arg(argc, argv, name, fallback);
  std::uint32_t value = 0;
  if (!vt::parse_decimal_u32(text, &value) || value < min_value || value > max_value) die_bad_arg(name, text);
  return value;
}

// A finite decimal number within [0, max_value], read by strtod, which must take the whole text.
double arg_f64(int argc, char** argv, const std::string& name, const std::string& fallback, double max_value) {
  const std::string text = arg(argc, argv, name, fallback);
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(value) || value < 0.0 || value > max_value) {
    die_bad_arg(name, text);
  }
  return value;
}

std::uint32_t pkt_bytes(int argc, char** argv) {
  return static_cast<std::uint32_t>(arg_u64(argc, argv, "--packet-bytes", "1200", 50, 65535));
}

vt::LoadConfig build_cfg(int argc, char** argv) {
  vt::LoadConfig cfg;
  cfg.start_mbps = arg_f64(argc, argv, "--start-mbps", "1", 1000000.0);
  cfg.max_mbps = arg_f64(argc, argv, "--max-mbps", "50", 1000000.0);
  cfg.ramp_factor = 2.0;
  cfg.level_dwell_ms = static_cast<std::uint32_t>(arg_u64(argc, argv, "--level-dwell-ms", "1000", 1, 86400000));
  const std::uint64_t duration_s = arg_u64(argc, argv, "--duration", "5", 0, 4294967);
  cfg.work_duration_ms = static_cast<std::uint32_t>(duration_s * 1000);
  const std::uint64_t window_ms = arg_u64(argc, argv, "--timeline-window-ms", "1000", 1, 86400000);
  // The working timeline holds at most kMaxTimelineWindows windows: refuse a duration and window
  // that would need more before anything is sent.
  const std::uint64_t windows = (duration_s * 1000 + window_ms - 1) / window_ms;
  if (windows > vt::kMaxTimelineWindows) {
    std::cerr << "tolvix-load: --duration " << duration_s << " s in windows of " << window_ms << " ms makes "
              << windows << " timeline windows, more than " << vt::kMaxTimelineWindows << "\n";
    std::exit(2);
  }
  cfg.timeline_window_ms = static_cast<std::uint32_t>(window_ms);
  cfg.work_mode = vt::has_argument(argc, argv, "--work-percent") ? 1 : 0;
  cfg.work_value = cfg.work_mode == 1 ? arg_f64(argc, argv, "--work-percent", "0", 100.0) : 0.0;
  cfg.refine_iters = static_cast<std::uint32_t>(arg_u64(argc, argv, "--refine-iters", "4", 0, 1000));
  cfg.refine_dwell_ms = static_cast<std::uint32_t>(arg_u64(argc, argv, "--refine-dwell-ms", "0", 0, 86400000));
  return cfg;
}

// ---- documents in and out ----

enum class ReadStatus { kOk, kCannotOpen, kNotJson };

// A file that was opened but could not be read whole: a read failed. Like running out of memory
// for its text, it ends the reading of that input with the file's "cannot read" line (see
// read_whole_input), never with a shorter text.
class FileNotReadWhole : public std::exception {
 public:
  const char* what() const noexcept override { return "file not read whole"; }
};

// Every byte of the file open at `fd`, up to its end: a failed read throws FileNotReadWhole, and
// no memory for the text std::bad_alloc. A regular file's text is sized once, from its length.
std::string read_whole_file(int fd) {
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    text.reserve(static_cast<std::size_t>(st.st_size));
  }
  char block[65536];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got > 0) {
      text.append(block, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return text;
    } else if (errno != EINTR) {
      throw FileNotReadWhole();
    }
  }
}

// Reads the whole file at `path` as one JSON document (nothing but white space may follow it;
// nesting deeper than the JSON depth limit is not valid). A directory cannot be opened. A file
// that was opened but cannot be read whole throws (FileNotReadWhole, std::bad_alloc).
ReadStatus read_json_file(const std::string& path, json* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadStatus::kCannotOpen;
  const vt::CloseOnExit close_fd(fd);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return ReadStatus::kCannotOpen;
  const std::string text = read_whole_file(fd);
  return vt::parse_json_text(text, *out) ? ReadStatus::kOk : ReadStatus::kNotJson;
}

// Reads an input report for a mode. On failure prints the mode's line ("cannot read" or "is not
// valid JSON") and returns false; the caller then exits with 2.
bool read_input_report(const std::string& path, json* out) {
  switch (read_json_file(path, out)) {
    case ReadStatus::kOk:
      return true;
    case ReadStatus::kCannotOpen:
      std::cerr << "tolvix-load: cannot read " << path << "\n";
      return false;
    case ReadStatus::kNotJson:
      std::cerr << "tolvix-load: " << path << " is not valid JSON\n";
      return false;
  }
  return false;
}

// Runs `read`, the reading of the input at `path`. A file that was opened but could not be read
// whole, memory included, is that file's "cannot read" line (the caller exits with 2), for an
// optional input too: leaving it out or reading a shorter text would change the result without a
// word.
template <class Read>
bool read_whole_input(const std::string& path, Read&& read) {
  try {
    return read();
  } catch (const std::bad_alloc&) {
  } catch (const FileNotReadWhole&) {
  }
  std::cerr << "tolvix-load: cannot read " << path << "\n";
  return false;
}

// A document as every output file holds it: two-space indentation, members in key order and a
// trailing newline. Text from the command line that is not UTF-8 is written with replacement
// characters rather than refused.
std::string document_text(const json& doc) {
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Writes `text` to `path` in a directory that must already exist. On failure prints "cannot write"
// and returns false; the caller then exits with 3.
bool write_output_text(const std::string& path, const std::string& text) {
  if (vt::write_output_file(path, text, vt::ParentDirs::kMustExist)) return true;
  std::cerr << "tolvix-load: cannot write " << path << "\n";
  return false;
}

// Writes the text that `make` returns. Running out of memory while it is made (the document and
// its text) is "cannot write" like any other failed write.
template <class MakeText>
bool write_output_made(const std::string& path, MakeText&& make) {
  std::string text;
  try {
    text = make();
  } catch (const std::exception&) {
    std::cerr << "tolvix-load: cannot write " << path << "\n";
    return false;
  }
  return write_output_text(path, text);
}

bool write_output_document(const std::string& path, const json& doc) {
  return write_output_made(path, [&] { return document_text(doc); });
}

void print_wrote(const std::string& path, const vt::LoadResult& result) {
  std::cout << "tolvix-load: wrote " << path << " (capacity " << vt::number_text(result.knee.capacity_mbps)
            << " Mbps L1 wire)\n";
}

// The round-trip report of a session against a remote responder. When the final run got no reply
// and no count, its working point was not measured and is written as null.
int write_report(const vt::LoadResult& result, const std::string& label, const std::string& path) {
  const bool written = write_output_made(path, [&] {
    json report = vt::load_result_to_json(result, label);
    if (result.working_level.indeterminate) vt::null_unmeasured_working_point(report);
    return document_text(report);
  });
  if (!written) return 3;
  print_wrote(path, result);
  return 0;
}

// The exit code of a session whose outputs were written with `code`: a final run that got nothing
// back from `address` ends with its line and 4, unless a failed write's 3 already stands.
int final_run_code(const vt::LoadResult& result, const std::string& address, int code) {
  if (!result.working_level.indeterminate) return code;
  std::cerr << "tolvix-load: no reply or count came back from " << address
            << " during the final run; the working point was not measured\n";
  return code != 0 ? code : 4;
}

// Before anything is bound or sent: each output that will be written (an empty path is none) can
// be created, so that a wrong path never costs a measurement. Prints "cannot write" for the first
// that cannot; the caller then exits with 3.
bool outputs_can_be_created(std::initializer_list<std::string> paths) {
  for (const std::string& path : paths) {
    if (path.empty() || vt::output_can_be_created(path)) continue;
    std::cerr << "tolvix-load: cannot write " << path << "\n";
    return false;
  }
  return true;
}

// ---- live progress stream ----

std::string load_live_path(int argc, char** argv, const std::string& out) {
  const std::string live = arg(argc, argv, "--live", "");
  if (!live.empty()) return live;
  const char* env = std::getenv("VT_LOAD_LIVE");
  if (env == nullptr) return "";
  const std::string value = env;
  if (value == "1") {
    const auto slash = out.rfind('/');
    return (slash == std::string::npos ? std::string() : out.substr(0, slash + 1)) + "load_progress.ndjson";
  }
  if (value == "0") return "";
  return value;
}

// The live progress stream of a session: its sink created, started and registered for `path`
// (none for an empty path). It is unregistered before it is stopped, so that no level touches it
// once it is gone: by `stop` after the session, or when an exception leaves the session.
class LiveStream {
 public:
  explicit LiveStream(const std::string& path) {
    if (path.empty()) return;
    sink_ = std::make_unique<vt::LoadLiveSink>(path);
    sink_->start();
    vt::set_load_live_sink(sink_.get());
  }
  ~LiveStream() { stop(); }
  LiveStream(const LiveStream&) = delete;
  LiveStream& operator=(const LiveStream&) = delete;

  void stop() {
    if (!sink_) return;
    vt::set_load_live_sink(nullptr);
    sink_->stop();
    sink_.reset();
  }

 private:
  std::unique_ptr<vt::LoadLiveSink> sink_;
};

// ---- forward record ----

// Writes the compact one-line record of the inbound final run; nothing for an empty path.
// False (after the "cannot write" line) when the file cannot be written.
bool write_forward_record_b64(const std::string& received, std::uint64_t received_count, bool capped,
                              const std::string& path, const std::string& reordered,
                              const std::string& duplicated) {
  if (path.empty()) return true;
  return write_output_made(path, [&] {
    json record = {{"schema", "vantorel.forward_record.v2"},
                   {"level", "working"},
                   {"encoding", "bitmap_b64"},
                   {"received_count", received_count},
                   {"capped", capped},
                   {"received", received}};
    if (!reordered.empty()) record["reordered"] = reordered;
    if (!duplicated.empty()) record["duplicated"] = duplicated;
    return record.dump() + "\n";
  });
}

struct ForwardRecord {
  vt::SeqBitset received;
  bool capped = false;
};

// The received set of a record: its base64 `received`, else the older `received_seqs` list.
// Absent when the file cannot be opened or parsed, or holds neither form (a file not read whole
// throws, see read_json_file).
std::optional<ForwardRecord> read_forward_record(const std::string& path) {
  json doc;
  const vt::ReleaseJsonOnExit release_doc(doc);
  if (read_json_file(path, &doc) != ReadStatus::kOk) return std::nullopt;
  try {
    ForwardRecord record;
    record.capped = doc.value("capped", false);  // a value that is not an object fails here
    const auto text = doc.find("received");
    if (text != doc.end() && text->is_string()) {
      record.received = vt::SeqBitset::from_base64(text->get<std::string>());
      return record;
    }
    const auto seqs = doc.find("received_seqs");
    if (seqs != doc.end() && seqs->is_array()) {
      for (const json& seq : *seqs) record.received.set(vt::json_to_integer<std::uint64_t>(seq));
      return record;
    }
  } catch (const json::exception&) {
  }
  return std::nullopt;
}

// One optional set of a record ("reordered" or "duplicated"); absent whenever it cannot be had
// from a file read whole.
std::optional<vt::SeqBitset> read_forward_bitmap_field(const std::string& path, const std::string& name) {
  json doc;
  const vt::ReleaseJsonOnExit release_doc(doc);
  if (read_json_file(path, &doc) != ReadStatus::kOk || !doc.is_object()) return std::nullopt;
  const auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return vt::SeqBitset::from_base64(it->get<std::string>());
}

int recompute(int argc, char** argv) {
  const std::string report_path = arg(argc, argv, "--report", "");
  const std::string record_path = arg(argc, argv, "--forward-record", "");
  const std::string out_path = arg(argc, argv, "--out", report_path);
  if (report_path.empty() || record_path.empty()) {
    std::cerr << "tolvix-load recompute requires --report PATH --forward-record PATH\n";
    return 1;
  }
  json report;
  const vt::ReleaseJsonOnExit release_report(report);
  if (!read_whole_input(report_path, [&] { return read_input_report(report_path, &report); })) return 2;

  std::optional<ForwardRecord> record;
  std::optional<vt::SeqBitset> reordered;
  std::optional<vt::SeqBitset> duplicated;
  if (!read_whole_input(record_path, [&] {
        record = read_forward_record(record_path);
        if (record && !record->capped) {
          reordered = read_forward_bitmap_field(record_path, "reordered");
          duplicated = read_forward_bitmap_field(record_path, "duplicated");
        }
        return true;
      })) {
    return 2;
  }
  if (!record) {
    std::cerr << "tolvix-load: no forward record in " << record_path << "; leaving report as round-trip\n";
    return 0;
  }
  if (record->capped) {
    std::cerr << "tolvix-load: forward record in " << record_path
              << " was truncated by the memory cap; leaving report as round-trip (raise VT_LOAD_RECV_MAX_BYTES or "
                 "shorten the hold for forward truth)\n";
    return 0;
  }
  json corrected;
  const vt::ReleaseJsonOnExit release_corrected(corrected);
  try {
    corrected = vt::patch_report_forward_truth(std::move(report), record->received, reordered ? &*reordered : nullptr,
                                               duplicated ? &*duplicated : nullptr);
  } catch (const std::bad_alloc&) {
    // The corrected report is the output: without the memory to make it, it cannot be written.
    std::cerr << "tolvix-load: cannot write " << out_path << "\n";
    return 3;
  } catch (const std::exception& e) {
    std::cerr << "tolvix-load: " << report_path << " is not a load_report (missing working_point?): " << e.what()
              << "\n";
    return 2;
  }

  // Correcting in place is an ordinary write: the corrected text replaces the path named by --out
  // whole, so a failed write keeps the report.
  if (!write_output_document(out_path, corrected)) return 3;
  std::cout << "tolvix-load: corrected " << out_path << " to forward truth (" << record->received.count
            << " peer-received working packets)\n";
  return 0;
}

// ---- scenario exports ----

// The capabilities of an emulator that replays every impairment in every mode the exports use;
// the scenario export falls back to it when no usable --caps file is given.
json permissive_caps() {
  json delay = json::object();
  delay["supported"] = true;
  delay["modes"] = json::array({"constant", "timeseries"});
  delay["supports_jitter"] = true;
  json loss = json::object();
  loss["supported"] = true;
  loss["modes"] = json::array({"random", "timeseries", "burst", "outage_events"});
  json bandwidth = json::object();
  bandwidth["supported"] = true;
  bandwidth["modes"] = json::array({"constant", "timeseries"});

  json impairments = json::object();
  impairments["delay"] = std::move(delay);
  impairments["loss"] = std::move(loss);
  impairments["bandwidth"] = std::move(bandwidth);
  json caps = json::object();
  caps["impairments"] = std::move(impairments);
  return caps;
}

// An optional input document (--report-peer, --caps): absent for an empty path and, without a
// word, when the file cannot be opened or is not valid JSON (a file not read whole throws, see
// read_json_file).
std::optional<json> read_optional_document(const std::string& path) {
  if (path.empty()) return std::nullopt;
  json doc;
  if (read_json_file(path, &doc) != ReadStatus::kOk) return std::nullopt;
  return doc;
}

// The inputs both exports read: the report and the optional peer report, taken apart without
// allocating when they are dropped (they may be of any size).
struct ExportReports {
  json report;
  std::optional<json> peer;
  ~ExportReports() {
    vt::release_json(report);
    if (peer) vt::release_json(*peer);
  }
};

bool read_export_reports(const std::string& report_path, const std::string& peer_path, ExportReports* in) {
  return read_whole_input(report_path, [&] { return read_input_report(report_path, &in->report); }) &&
         read_whole_input(peer_path, [&] {
           in->peer = read_optional_document(peer_path);
           return true;
         });
}

// Builds an export with `build`; on any failure writes "failed to build <what> from PATH: <reason>"
// and returns false (the caller exits with 4). PATH is the report's, or the peer report's when its
// timeline is the one too long. Running out of memory while building ends here too.
template <class Build>
bool build_export(const char* what, const std::string& report_path, const std::string& peer_path, Build&& build,
                  json* doc) {
  try {
    *doc = build();
    return true;
  } catch (const vt::TimelineTooLong& e) {
    std::cerr << "tolvix-load: failed to build " << what << " from " << (e.in_peer() ? peer_path : report_path)
              << ": " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "tolvix-load: failed to build " << what << " from " << report_path << ": " << e.what() << "\n";
  }
  return false;
}

int scenario(int argc, char** argv) {
  const std::string report_path = arg(argc, argv, "--report", "");
  const std::string out = arg(argc, argv, "--out", "");
  if (report_path.empty() || out.empty()) {
    std::cerr << "tolvix-load scenario requires --report PATH --out PATH [--report-peer PATH] [--caps PATH]\n";
    return 1;
  }
  const std::string peer_path = arg(argc, argv, "--report-peer", "");
  const std::string caps_path = arg(argc, argv, "--caps", "");
  ExportReports in;
  std::optional<json> given_caps;
  if (!read_export_reports(report_path, peer_path, &in) || !read_whole_input(caps_path, [&] {
        given_caps = read_optional_document(caps_path);
        return true;
      })) {
    return 2;
  }
  json caps = given_caps ? std::move(*given_caps) : json();
  const vt::ReleaseJsonOnExit release_caps(caps);

  json doc;
  const vt::ReleaseJsonOnExit release_doc(doc);
  // The built-in capabilities are made by the build, whose failures (memory included) end it.
  const auto build = [&] {
    if (!given_caps) caps = permissive_caps();
    return vt::load_reports_to_scenario(in.report, in.peer ? &*in.peer : nullptr, caps);
  };
  if (!build_export("scenario", report_path, peer_path, build, &doc)) return 4;
  if (!write_output_document(out, doc)) return 3;
  std::cout << "tolvix-load: wrote replay scenario " << out << "\n";
  return 0;
}

int device_scenario(int argc, char** argv) {
  const std::string report_path = arg(argc, argv, "--report", "");
  const std::string out = arg(argc, argv, "--out", "");
  if (report_path.empty() || out.empty()) {
    std::cerr << "tolvix-load device-scenario requires --report PATH --out PATH [--report-peer PATH]\n";
    return 1;
  }
  const std::string peer_path = arg(argc, argv, "--report-peer", "");
  ExportReports in;
  if (!read_export_reports(report_path, peer_path, &in)) return 2;

  json doc;
  const vt::ReleaseJsonOnExit release_doc(doc);
  const auto build = [&] { return vt::load_reports_to_device_scenario(in.report, in.peer ? &*in.peer : nullptr); };
  if (!build_export("device scenario", report_path, peer_path, build, &doc)) return 4;
  if (!write_output_document(out, doc)) return 3;
  std::cout << "tolvix-load: wrote device scenario " << out << " (" << vt::json_value<std::int32_t>(doc, "step_count", 0)
            << " steps)\n";
  return 0;
}

// ---- session modes ----

// The line of a session whose sockets could not be set up: no report, no record.
int report_bind_failure(const std::string& address) {
  std::cerr << "tolvix-load: cannot bind " << address << "\n";
  return 2;
}

int responder(int argc, char** argv) {
  const std::string listen = arg(argc, argv, "--listen", "");
  vt::EndpointAddress ep{};
  if (listen.empty() || !vt::parse_endpoint(listen, &ep)) {
    help();
    return 1;
  }
  vt::LoadResponder server;
  if (!server.bind(ep.host, ep.port)) return report_bind_failure(listen);
  vt::install_stop_signal_handler(on_signal);
  std::cout << "tolvix-load responder listening on " << listen << std::endl;
  server.serve(g_stop);
  return 0;
}

int loopback(int argc, char** argv, const std::string& out) {
  const std::uint32_t bytes = pkt_bytes(argc, argv);
  const vt::LoadConfig cfg = build_cfg(argc, argv);
  if (!outputs_can_be_created({out})) return 3;
  LiveStream live(load_live_path(argc, argv, out));
  std::string bind_failure;
  const vt::LoadResult result =
      vt::run_load_session_loopback(cfg, bytes, kLoopbackResponderPort, kLoopbackSenderPort, &bind_failure);
  live.stop();
  if (!bind_failure.empty()) return report_bind_failure(bind_failure);

  const bool written = write_output_made(
      out, [&] { return document_text(vt::load_result_to_json(result, "loopback", result.received)); });
  if (!written) return 3;
  print_wrote(out, result);
  return 0;
}

int initiator(int argc, char** argv, const std::string& out) {
  const std::string peer = arg(argc, argv, "--peer", "");
  vt::EndpointAddress ep{};
  if (peer.empty() || !vt::parse_endpoint(peer, &ep)) {
    std::cerr << "tolvix-load initiator requires --peer IP:PORT\n";
    return 1;
  }
  const auto sender_port = static_cast<std::uint16_t>(arg_u64(argc, argv, "--sender-port", "39701", 1, 65535));
  const std::uint32_t bytes = pkt_bytes(argc, argv);
  const vt::LoadConfig cfg = build_cfg(argc, argv);
  if (!outputs_can_be_created({out})) return 3;
  std::string bind_failure;
  const vt::LoadResult result = vt::run_load_session_peer(cfg, bytes, ep.host, ep.port, sender_port, &bind_failure);
  if (!bind_failure.empty()) return report_bind_failure(bind_failure);
  const int code = write_report(result, "A_TO_B", out);
  return final_run_code(result, vt::make_endpoint(ep.host, ep.port), code);
}

// The receive record of the inbound final run, as the two-way endpoints fill it.
struct InboundRecord {
  std::string received;
  std::uint64_t count = 0;
  bool capped = false;
  std::string reordered;
  std::string duplicated;
};

bool write_inbound_record(const InboundRecord& inbound, const std::string& path) {
  return write_forward_record_b64(inbound.received, inbound.count, inbound.capped, path, inbound.reordered,
                                  inbound.duplicated);
}

// After a two-way session: the report when initiating (first), then the forward record. A final
// run that got nothing back from `address`, where this side's load went, then ends with exit 4.
int finish_two_way(int argc, char** argv, const vt::LoadResult& result, const InboundRecord& inbound, bool initiate,
                   const std::string& default_label, const std::string& out, const std::string& record_path,
                   const std::string& address) {
  int code = 0;
  if (initiate) code = write_report(result, arg(argc, argv, "--direction-label", default_label), out);
  if (!write_inbound_record(inbound, record_path)) code = 3;
  return final_run_code(result, address, code);
}

// An initiating peer that no coordinator reached in time ran no session: no report, and a record
// only when the drain caught part of a late coordinator's final run. Exit 4, unless that record
// could not be written (3).
int finish_without_coordinator(const InboundRecord& inbound, const std::string& record_path,
                               std::uint16_t listen_port, std::uint32_t discover_ms) {
  const int code = inbound.count > 0 && !write_inbound_record(inbound, record_path) ? 3 : 4;
  std::cerr << "tolvix-load: no coordinator reached port " << listen_port << " within " << discover_ms << " ms\n";
  return code;
}

int bidir(int argc, char** argv, const std::string& out) {
  const bool initiate = !vt::has_argument(argc, argv, "--no-initiate");
  const auto respond_seconds = static_cast<std::uint32_t>(arg_u64(argc, argv, "--respond-seconds", "0", 0, 86400));
  vt::EndpointAddress ep{};
  if (initiate) {
    const std::string peer = arg(argc, argv, "--peer", "");
    if (peer.empty() || !vt::parse_endpoint(peer, &ep)) {
      std::cerr << "tolvix-load bidir requires --peer IP:PORT\n";
      return 1;
    }
  }
  const auto sender_port = static_cast<std::uint16_t>(arg_u64(argc, argv, "--sender-port", "39701", 1, 65535));
  const auto listen_port = static_cast<std::uint16_t>(arg_u64(argc, argv, "--listen-port", "39700", 1, 65535));
  const std::uint32_t bytes = pkt_bytes(argc, argv);
  const vt::LoadConfig cfg = build_cfg(argc, argv);
  const std::string record_path = arg(argc, argv, "--forward-out", "");
  if (!outputs_can_be_created({initiate ? out : std::string(), record_path})) return 3;
  LiveStream live(initiate ? load_live_path(argc, argv, out) : std::string());
  InboundRecord inbound;
  std::string bind_failure;
  const vt::LoadResult result = vt::run_load_bidir_endpoint(
      cfg, bytes, listen_port, ep.host, ep.port, sender_port, nullptr, &inbound.received, &inbound.count,
      &inbound.capped, &inbound.reordered, &inbound.duplicated, initiate, respond_seconds, &bind_failure);
  live.stop();
  if (!bind_failure.empty()) return report_bind_failure(bind_failure);
  return finish_two_way(argc, argv, result, inbound, initiate, "A_TO_B", out, record_path,
                        vt::make_endpoint(ep.host, ep.port));
}

int bidir_peer(int argc, char** argv, const std::string& out) {
  const bool initiate = !vt::has_argument(argc, argv, "--no-initiate");
  const auto respond_seconds = static_cast<std::uint32_t>(arg_u64(argc, argv, "--respond-seconds", "0", 0, 86400));
  const auto discover_ms = static_cast<std::uint32_t>(arg_u64(argc, argv, "--discover-timeout-ms", "10000", 1, 65535));
  const auto sender_port = static_cast<std::uint16_t>(arg_u64(argc, argv, "--sender-port", "39701", 1, 65535));
  const auto peer_responder_port =
      static_cast<std::uint16_t>(arg_u64(argc, argv, "--peer-responder-port", "39700", 1, 65535));
  const auto listen_port = static_cast<std::uint16_t>(arg_u64(argc, argv, "--listen-port", "39700", 1, 65535));
  const std::uint32_t bytes = pkt_bytes(argc, argv);
  const vt::LoadConfig cfg = build_cfg(argc, argv);
  const std::string record_path = arg(argc, argv, "--forward-out", "");
  if (!outputs_can_be_created({initiate ? out : std::string(), record_path})) return 3;
  LiveStream live(initiate ? load_live_path(argc, argv, out) : std::string());
  InboundRecord inbound;
  std::string bind_failure;
  std::string coordinator;
  const vt::LoadResult result = vt::run_load_bidir_peer_endpoint(
      cfg, bytes, listen_port, peer_responder_port, sender_port, discover_ms, nullptr, &inbound.received,
      &inbound.count, &inbound.capped, &inbound.reordered, &inbound.duplicated, initiate, respond_seconds,
      &bind_failure, &coordinator);
  live.stop();
  if (!bind_failure.empty()) return report_bind_failure(bind_failure);
  if (initiate && coordinator.empty()) {
    return finish_without_coordinator(inbound, record_path, listen_port, discover_ms);
  }
  return finish_two_way(argc, argv, result, inbound, initiate, "B_TO_A", out, record_path,
                        vt::make_endpoint(coordinator, peer_responder_port));
}

int run_mode(int argc, char** argv) {
  if (argc < 2) {
    help();
    return 1;
  }
  if (vt::has_argument(argc, argv, "--help")) {
    help();
    return 0;
  }
  const std::string mode = argv[1];
  if (mode == "recompute") return recompute(argc, argv);
  if (mode == "scenario") return scenario(argc, argv);
  if (mode == "device-scenario") return device_scenario(argc, argv);
  if (mode == "responder") return responder(argc, argv);

  const std::string out = arg(argc, argv, "--out", "");
  if (!out.empty()) {
    if (mode == "loopback") return loopback(argc, argv, out);
    if (mode == "initiator") return initiator(argc, argv, out);
    if (mode == "bidir") return bidir(argc, argv, out);
    if (mode == "bidir-peer") return bidir_peer(argc, argv, out);
  }
  help();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  vt::install_memory_reserve();
  try {
    return run_mode(argc, argv);
  } catch (const std::bad_alloc&) {
  } catch (const std::system_error&) {
    // A thread (the responder's, the live stream's) that could not be created for lack of resources.
  }
  // Reading, building and writing documents end their failures with their own lines, so what
  // comes here is a session (the responder mode's serving included) that ran out of memory. Its
  // result is gone: nothing is written.
  std::cerr << "tolvix-load: out of memory during the measurement\n";
  return 4;
}
