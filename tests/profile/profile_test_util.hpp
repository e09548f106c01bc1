/*
 * Writes test records as newline-delimited JSON files in a scratch directory and loads them into a
 * vt::ProfileBuilder, so each test can build a profile from records held in memory. The lines_text
 * overloads turn strings or JSON records into one line each. LoadedBuilder writes and loads both
 * logs in its constructor and remembers whether both loaded. raw_record and its wrappers stamp the
 * schema and sample type onto a member object.
 */
#pragma once

// Helpers of the profile builder tests: logs written from lines, a builder loaded from them.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "profile/profile_builder.hpp"
#include "profile/profile_internal.hpp"
#include "support/process.hpp"

namespace profiletest {

using json = nlohmann::json;

// Every line gets a trailing newline, the last one included, so an empty vector gives an empty
// file.
inline std::string lines_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// dump() writes compact JSON with no newline inside, so each record takes exactly one line of the
// log.
inline std::string lines_text(const std::vector<json>& records) {
  std::string text;
  for (const json& record : records) text += record.dump() + "\n";
  return text;
}

// A builder with one log (or two) written into a scratch directory.
class LoadedBuilder {
 public:
  // Lines is deduced from the first argument and picks the matching lines_text overload; b
  // defaults to empty, which still writes an empty b.ndjson and loads it.
  template <class Lines>
  explicit LoadedBuilder(const Lines& a, const Lines& b = {}) {
    testsupport::write_file(dir_.file("a.ndjson"), lines_text(a));
    testsupport::write_file(dir_.file("b.ndjson"), lines_text(b));
    // The && short-circuits: if a.ndjson fails to load, b.ndjson is not loaded and loaded_ stays
    // false.
    loaded_ = builder.load_raw_log(dir_.file("a.ndjson")) && builder.load_raw_log(dir_.file("b.ndjson"));
  }
  bool loaded() const { return loaded_; }
  const vt::ProfileBuilder::Accumulator& acc() const { return *builder.accumulator; }

  vt::ProfileBuilder builder;

 private:
  testsupport::TempDir dir_;
  bool loaded_ = false;
};

// members is taken by value, and the two keys written here replace any members of the same name
// the caller passed.
inline json raw_record(const std::string& kind, json members) {
  members["schema"] = "vantorel.raw_sample.v1";
  members["sample_type"] = kind;
  return members;
}

inline json stream_rx(std::uint32_t sender, std::uint32_t receiver, std::uint64_t seq, std::uint64_t send_ns,
                      std::uint64_t recv_ns) {
  // stream_id is derived from the sender, e.g. sender 1 gives 2001; payload size, duplicate and
  // reordered are fixed, so tests vary only agents, seq and times.
  return raw_record("stream_rx", {{"sender_agent_id", sender},
                                  {"receiver_agent_id", receiver},
                                  {"stream_id", sender + 2000},
                                  {"seq", seq},
                                  {"sender_send_mono_ns", send_ns},
                                  {"receiver_recv_mono_ns", recv_ns},
                                  {"payload_size_bytes", 1200},
                                  {"duplicate", false},
                                  {"reordered", false}});
}

inline json tx_summary(std::uint32_t sender, std::uint32_t receiver, std::uint64_t sent) {
  return raw_record("stream_tx_summary",
                    {{"sender_agent_id", sender}, {"receiver_agent_id", receiver}, {"sent_count", sent}});
}

inline json echo(std::uint32_t agent, std::uint64_t send_ns, std::uint64_t rtt_ns) {
  // recv is send plus rtt, e.g. send 1 ms and rtt 40 ms give recv 41 ms, so rtt_ns always agrees
  // with the two timestamps.
  return raw_record("echo_rtt", {{"agent_id", agent},
                                 {"peer_agent_id", 0},
                                 {"send_mono_ns", send_ns},
                                 {"recv_mono_ns", send_ns + rtt_ns},
                                 {"rtt_ns", rtt_ns},
                                 {"timeout", false}});
}

}  // namespace profiletest
