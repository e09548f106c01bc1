/*
 * Loads the agents' raw NDJSON logs into the builder's accumulator and holds the pieces both
 * profile builds share. for_each_line streams a file in growing blocks and hands each line to
 * load_raw_log, which parses it as JSON and passes it to Accumulator::accumulate. That method
 * routes each record by its sample_type into the echo, stream, scheduler and summary collections,
 * the agent-id set and the per-agent monotonic spans that the builds read later. A line that fails
 * to parse or ingest is counted in bad_line_count, while std::bad_alloc escapes and aborts the
 * load. The destructor releases the stored summary documents before the accumulator is freed.
 */
#include "profile/profile_builder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string_view>

#include "analytics/clock.hpp"
#include "analytics/close_on_exit.hpp"
#include "analytics/json_util.hpp"
#include "analytics/memory_reserve.hpp"
#include "analytics/output_file.hpp"
#include "analytics/quantile.hpp"
#include "profile/profile_internal.hpp"

namespace vt {

namespace {

using json = nlohmann::json;
using profile_detail::EchoSample;
using profile_detail::SchedulerSample;
using profile_detail::StreamSample;

// A non-negative integer written without fraction or exponent, else the fallback; never raises.
std::uint64_t u64_field(const json& record, const char* name, std::uint64_t fallback) {
  const auto it = record.find(name);
  if (it == record.end() || !it->is_number_unsigned()) return fallback;
  return it->get<std::uint64_t>();
}

// Agent ids and stream ids: any number (low 32 bits, fraction dropped first) or a boolean.
std::uint32_t id_field(const json& record, const char* name) {
  return json_value<std::uint32_t>(record, name, 0u);
}

// Sequence numbers: any number as 64 bits; a boolean is refused like any other non-number.
std::uint64_t seq_field(const json& record) {
  const auto it = record.find("seq");
  if (it == record.end()) return 0;
  // Booleans are refused before conversion, so a boolean seq raises type_error 302, and
  // load_raw_log then counts the line as bad.
  if (it->is_boolean()) {
    throw json::type_error::create(302, "type must be number, but is boolean", nullptr);
  }
  return json_to_integer<std::uint64_t>(*it);
}

// Reads a log file in large blocks and hands each line (without its newline) to `on_line`.
// False when the file cannot be opened or a read fails: a log is read whole or not at all, never
// cut short as if it had ended there.
template <class OnLine>
bool for_each_line(const std::string& path, OnLine&& on_line) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const CloseOnExit close_fd(fd);
  struct stat st {};
  // A directory can be opened read-only, so its mode is checked here to refuse it before any read.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return false;
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<char> buffer(kBlock);
  std::size_t filled = 0;  // bytes of buffer in use; [0, filled) holds an incomplete line
  for (;;) {
    // Keeps at least half a block free for each read; for example, a 1048576-byte buffer with
    // 600000 bytes of carried-over partial line has 448576 free, so it doubles to 2097152.
    if (buffer.size() - filled < kBlock / 2) buffer.resize(buffer.size() * 2);
    const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    const std::size_t end = filled + static_cast<std::size_t>(got);
    std::size_t line_start = 0;
    // The carried-over bytes were already scanned and hold no newline, so the search starts at the
    // new data.
    std::size_t scan_from = filled;
    while (scan_from < end) {
      const void* nl = std::memchr(buffer.data() + scan_from, '\n', end - scan_from);
      if (nl == nullptr) break;
      const std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.data());
      // The view points into the buffer and is valid only during this call, because the memmove
      // and resize below overwrite or reallocate it.
      on_line(std::string_view(buffer.data() + line_start, pos - line_start));
      line_start = pos + 1;
      scan_from = line_start;
    }
    // The unfinished tail moves to the front; for example, with end 1000 and the last newline at
    // 899, line_start is 900 and 100 bytes move to offset 0.
    filled = end - line_start;
    if (line_start > 0 && filled > 0) std::memmove(buffer.data(), buffer.data() + line_start, filled);
    // Once a long line has been consumed, the buffer drops back to one block, so a single huge
    // line does not keep the doubled memory for the rest of the file.
    if (buffer.size() > kBlock && filled < kBlock / 2) {
      buffer.resize(kBlock);
      buffer.shrink_to_fit();
    }
  }
  // A final line without a trailing newline is still delivered.
  if (filled > 0) on_line(std::string_view(buffer.data(), filled));
  return true;
}

}  // namespace

// ----- accumulator -----

void ProfileBuilder::Accumulator::note_agent_mono(std::uint32_t agent_id, std::uint64_t stamp_ns) {
  if (agent_id == 0) return;
  // operator[] creates the entry even when the stamp is 0, so an agent that is seen without stamps
  // appears in mono_spans with a span of 0 to 0.
  profile_detail::MonoSpan& span = mono_spans[agent_id];
  if (stamp_ns == 0) return;
  // A min_ns of 0 means unset, so the first nonzero stamp always replaces it.
  if (span.min_ns == 0 || span.min_ns > stamp_ns) span.min_ns = stamp_ns;
  if (span.max_ns < stamp_ns) span.max_ns = stamp_ns;
}

void ProfileBuilder::Accumulator::accumulate(const json& record) {
  // The count is taken before anything can throw, so lines that later turn out bad are included.
  ++record_count;
  // value() on anything but an object raises the library's type_error.
  if (session_id.empty()) session_id = record.value("session_id", std::string());
  const std::string sample_type = record.value("sample_type", std::string());

  const auto size_it = record.find("payload_size_bytes");
  if (size_it != record.end() && size_it->is_number()) {
    payload_sizes.insert(json_to_integer<std::uint16_t>(*size_it));
  }

  auto add_id = [this](std::uint32_t id) {
    if (id != 0) agent_ids.insert(id);
  };

  // A record with any other or missing sample_type counts only toward record_count and
  // payload_sizes.
  if (sample_type == "echo_rtt") {
    const std::uint32_t agent = id_field(record, "agent_id");
    const std::uint32_t peer = id_field(record, "peer_agent_id");
    add_id(agent);
    add_id(peer);
    EchoSample sample;
    sample.agent_id = agent;
    sample.send_mono_ns = u64_field(record, "send_mono_ns", 0);
    sample.timeout = record.value("timeout", false);
    // A timeout keeps rtt_ms at 0, as does an rtt_ns that is not a non-negative integer.
    if (!sample.timeout) {
      const auto rtt = record.find("rtt_ns");
      if (rtt != record.end() && rtt->is_number_unsigned()) {
        sample.rtt_ms = static_cast<double>(rtt->get<std::uint64_t>()) / 1000000.0;
      }
    }
    echo_samples.push_back(sample);
    // Both stamps are taken on the requesting agent's clock, so both widen that agent's span.
    note_agent_mono(agent, sample.send_mono_ns);
    note_agent_mono(agent, u64_field(record, "recv_mono_ns", 0));
  } else if (sample_type == "stream_rx") {
    StreamSample sample;
    sample.sender_agent_id = id_field(record, "sender_agent_id");
    sample.receiver_agent_id = id_field(record, "receiver_agent_id");
    sample.stream_id = id_field(record, "stream_id");
    sample.seq = seq_field(record);
    sample.sender_send_mono_ns = u64_field(record, "sender_send_mono_ns", 0);
    sample.receiver_recv_mono_ns = u64_field(record, "receiver_recv_mono_ns", 0);
    sample.duplicate = record.value("duplicate", false);
    sample.reordered = record.value("reordered", false);
    add_id(sample.sender_agent_id);
    add_id(sample.receiver_agent_id);
    // Stream samples are grouped by direction, with the key being sender then receiver.
    stream_samples[{sample.sender_agent_id, sample.receiver_agent_id}].push_back(sample);
    // Only the receive stamp is noted, on the receiver's span; the sender's send stamp widens no
    // span here.
    note_agent_mono(sample.receiver_agent_id, sample.receiver_recv_mono_ns);
  } else if (sample_type == "scheduler_lag") {
    const std::uint32_t agent = id_field(record, "agent_id");
    add_id(agent);
    const auto lag = record.find("lag_ns");
    // Without a usable lag_ns, no lag is stored, but the stamps below still widen the agent's
    // span.
    if (lag != record.end() && lag->is_number_unsigned()) {
      const std::uint64_t lag_ns = lag->get<std::uint64_t>();
      scheduler_lag_ms.push_back(static_cast<double>(lag_ns) / 1000000.0);
      scheduler_samples[agent].push_back(SchedulerSample{u64_field(record, "actual_send_mono_ns", 0), lag_ns});
    }
    note_agent_mono(agent, u64_field(record, "expected_send_mono_ns", 0));
    note_agent_mono(agent, u64_field(record, "actual_send_mono_ns", 0));
  } else if (sample_type == "window_summary") {
    // Either summary kind makes build() hand over to build_streaming; a stream_tx_summary does
    // not.
    has_summaries = true;
    const std::uint32_t from = id_field(record, "from_agent_id");
    const std::uint32_t to = id_field(record, "to_agent_id");
    add_id(from);
    add_id(to);
    // Window summaries accumulate, so one pair may hold many records.
    window_summaries[{from, to}].push_back(record);
  } else if (sample_type == "stream_summary") {
    has_summaries = true;
    const std::uint32_t from = id_field(record, "from_agent_id");
    const std::uint32_t to = id_field(record, "to_agent_id");
    add_id(from);
    add_id(to);
    // A later stream_summary for the same pair replaces the earlier one.
    stream_summaries[{from, to}] = record;
  } else if (sample_type == "stream_tx_summary") {
    const std::uint32_t sender = id_field(record, "sender_agent_id");
    const std::uint32_t receiver = id_field(record, "receiver_agent_id");
    const std::uint64_t sent = u64_field(record, "sent_count", 0);
    // Both ids must be nonzero, and the largest sent_count seen per pair wins; for example, 500
    // followed by 480 keeps 500.
    if (sender != 0 && receiver != 0) {
      add_id(sender);
      add_id(receiver);
      std::uint64_t& entry = tx_sent_counts[{sender, receiver}];
      if (sent > entry) entry = sent;
    }
  }
}

// ----- builder object -----

ProfileBuilder::ProfileBuilder() : accumulator(std::make_unique<Accumulator>()) {}

ProfileBuilder::~ProfileBuilder() {
  session_config.reset();
  // The stored summaries are log lines of any size, which memory may have no room to destroy.
  for (auto& [pair, windows] : accumulator->window_summaries) {
    for (json& window : windows) release_json(window);
  }
  for (auto& [pair, stream] : accumulator->stream_summaries) release_json(stream);
  // The summaries are released while the accumulator still owns them, then the accumulator and its
  // maps are destroyed.
  accumulator.reset();
}

void ProfileBuilder::set_session_config(const SessionConfig& config) { session_config = config; }

bool ProfileBuilder::load_raw_log(const std::string& path) {
  Accumulator& acc = *accumulator;
  // The result is for_each_line's: false only for an open, stat or read failure, so bad lines
  // never turn it false.
  return for_each_line(path, [&](std::string_view line) {
    // Blank lines are skipped without counting as bad.
    if (line.empty()) return;
    json record;
    const ReleaseJsonOnExit release(record);  // a line may hold more than memory has room to destroy
    if (!parse_json_text(line, record)) {
      ++bad_line_count;
      return;
    }
    try {
      acc.accumulate(record);
    } catch (const std::bad_alloc&) {
      throw;  // no memory to keep the record: the log cannot be loaded, the line is not unusable
    } catch (const std::exception&) {
      ++bad_line_count;
    }
  });
}

bool ProfileBuilder::write_profile_json(const json& profile, const std::string& path) {
  // Serialise first: nothing is created or truncated for a document that cannot be written out.
  std::string text = profile.dump(2, ' ', false, json::error_handler_t::strict);
  text.push_back('\n');
  return write_output_file(path, text);
}

// ----- shared by both builds -----

std::string direction_id(std::uint32_t from, std::uint32_t to, std::uint32_t agent_a, std::uint32_t agent_b) {
  // For example, with agents 3 and 7, 3 to 7 gives "A_TO_B", 7 to 3 gives "B_TO_A", and 5 to 3
  // gives "5_TO_3".
  if (from == agent_a && to == agent_b) return "A_TO_B";
  if (from == agent_b && to == agent_a) return "B_TO_A";
  return std::to_string(from) + "_TO_" + std::to_string(to);
}

json summarize_outages(const std::vector<json>& events) {
  std::uint64_t count = 0;
  std::vector<double> durations;
  for (const json& event : events) {
    const std::string type = event.value("type", std::string());
    // Events of any other type, or with no type, are ignored.
    if (type != "micro_outage") continue;
    ++count;
    // An outage without a duration_ms counts as 0.0 in the duration statistics.
    durations.push_back(event.value("duration_ms", 0.0));
  }
  json outage = json::object();
  outage["count"] = count;
  outage["max_duration_ms"] = max_or_zero(durations);
  outage["p95_duration_ms"] = quantile(durations, 0.95);
  return outage;
}

namespace profile_detail {

Pair choose_agents(const std::set<std::uint32_t>& agent_ids, const std::optional<SessionConfig>& config) {
  std::vector<std::uint32_t> ids;
  // The set is ascending, so this takes at most its two smallest ids.
  for (auto it = agent_ids.begin(); it != agent_ids.end() && ids.size() < 2; ++it) ids.push_back(*it);
  if (ids.empty()) ids = {1, 2};
  while (ids.size() < 2) ids.push_back(static_cast<std::uint32_t>(ids.back() + 1u));
  std::uint32_t a = ids[0];
  std::uint32_t b = ids[1];
  // For example, ids {2, 5} with local agent 5 and peer 2 give A = 5 and B = 2.
  if (config && a != config->local_agent.id && b == config->local_agent.id && a == config->peer_agent.id) {
    std::swap(a, b);
  }
  return {a, b};
}

void add_header(json& doc) {
  const std::uint64_t id_ns = Clock::unix_now_ns();
  const std::uint64_t created_ns = Clock::unix_now_ns();
  doc["schema"] = "vantorel.network_profile.v2";
  doc["profile_id"] = "prof_" + std::to_string(id_ns);
  doc["scenario_name"] = "vantorel_profile";
  doc["created_at_unix_ns"] = created_ns;
}

json endpoints_json(Pair agents, const std::optional<SessionConfig>& config) {
  json endpoints = json::array();
  for (const std::uint32_t id : {agents.first, agents.second}) {
    json endpoint = json::object();
    endpoint["agent_id"] = id;
    endpoint["name"] = "agent_" + std::to_string(id);
    // A local agent id of 0 matches no endpoint, so an unset id marks neither endpoint as local.
    const bool local = config && config->local_agent.id != 0 && config->local_agent.id == id;
    endpoint["platform"] = local ? platform_name() : std::string("unknown");
    endpoint["ip_observed"] = "";
    endpoints.push_back(std::move(endpoint));
  }
  return endpoints;
}

json clock_sync_json() {
  json clock_sync = json::object();
  // This matches the raw build's one-way figures, which are half the pooled round-trip quantiles.
  clock_sync["one_way_delay_available"] = false;
  clock_sync["delay_export_mode"] = "rtt_half_estimate";
  return clock_sync;
}

}  // namespace profile_detail

}  // namespace vt
