/*
 * Builds each raw-log record as a JSON object and offers write helpers that stamp a record and
 * hand it to a SampleWriter. Every builder starts from base_record, which sets the three members
 * all records share, and then adds its own. The echo reply builder reuses the timeout builder and
 * overwrites or adds the round-trip members. Since the JSON object keeps its keys sorted, the
 * order in which members are assigned does not change the written line, and
 * write_stream_tx_summary relies on a flag held by the caller so that a run emits that record
 * once.
 */
#include "agent/raw_records.hpp"

#include "agent/sample_writer.hpp"
#include "analytics/clock.hpp"

namespace vt {

namespace {

// Common head of every record: the schema name, the sample type given by the caller and the
// session id as rendered by session_id_hex; callers pass string literals for the type.
nlohmann::json base_record(const char* sample_type, const SessionId& session_id) {
  nlohmann::json record = nlohmann::json::object();
  record["schema"] = kRawSampleSchema;
  record["sample_type"] = sample_type;
  record["session_id"] = session_id_hex(session_id);
  return record;
}

}  // namespace

nlohmann::json make_send_error_record(const SessionId& session_id, std::uint32_t agent_id,
                                      std::uint32_t peer_agent_id, const std::string& peer_host,
                                      std::uint16_t peer_port, std::uint32_t stream_id,
                                      std::uint64_t seq, MessageType message_type,
                                      std::uint64_t payload_size_bytes,
                                      const std::string& error_text, std::uint64_t wall_unix_ns) {
  nlohmann::json r = base_record("send_error", session_id);
  r["agent_id"] = agent_id;
  r["peer_agent_id"] = peer_agent_id;
  r["peer_host"] = peer_host;
  r["peer_port"] = peer_port;
  r["stream_id"] = stream_id;
  r["seq"] = seq;
  // Only EchoRequest maps to "echo_request"; any other message type, including one that is not a
  // stream probe, is written as "stream_probe".
  r["message_type"] = message_type == MessageType::EchoRequest ? "echo_request" : "stream_probe";
  r["payload_size_bytes"] = payload_size_bytes;
  // The substitution means the "error" member is never an empty string.
  r["error"] = error_text.empty() ? std::string("send failed") : error_text;
  // The caller supplies the wall time; write_send_error passes Clock::unix_now_ns().
  r["wall_unix_ns"] = wall_unix_ns;
  return r;
}

nlohmann::json make_scheduler_lag_record(const SessionId& session_id, std::uint32_t agent_id,
                                         std::uint64_t expected_send_mono_ns,
                                         std::uint64_t actual_send_mono_ns) {
  nlohmann::json r = base_record("scheduler_lag", session_id);
  r["agent_id"] = agent_id;
  r["expected_send_mono_ns"] = expected_send_mono_ns;
  r["actual_send_mono_ns"] = actual_send_mono_ns;
  // Clamped so an early send gives 0 instead of wrapping: expected 5,000,000 and actual 4,000,000
  // give 0, expected 5,000,000 and actual 7,500,000 give 2,500,000.
  r["lag_ns"] = actual_send_mono_ns > expected_send_mono_ns
                    ? actual_send_mono_ns - expected_send_mono_ns
                    : std::uint64_t{0};
  return r;
}

nlohmann::json make_stream_tx_summary_record(const SessionId& session_id,
                                             std::uint32_t sender_agent_id,
                                             std::uint32_t receiver_agent_id,
                                             std::uint32_t stream_id,
                                             std::uint64_t next_probe_seq) {
  nlohmann::json r = base_record("stream_tx_summary", session_id);
  r["sender_agent_id"] = sender_agent_id;
  r["receiver_agent_id"] = receiver_agent_id;
  r["stream_id"] = stream_id;
  // next_probe_seq is the next number not yet used, so with numbering from 1 a value of 101 gives
  // 100 sent; a value of 0 gives 0 instead of wrapping.
  r["sent_count"] = next_probe_seq > 0 ? next_probe_seq - 1 : std::uint64_t{0};
  return r;
}

nlohmann::json make_echo_timeout_record(const SessionId& session_id, std::uint32_t agent_id,
                                        std::uint32_t peer_agent_id, std::uint32_t stream_id,
                                        std::uint64_t seq, std::uint64_t send_mono_ns,
                                        std::uint64_t payload_size_bytes,
                                        std::uint64_t wall_unix_ns) {
  // The timeout form shares the "echo_rtt" type with the reply form; readers tell them apart by
  // "timeout" and the null members.
  nlohmann::json r = base_record("echo_rtt", session_id);
  r["agent_id"] = agent_id;
  r["peer_agent_id"] = peer_agent_id;
  r["stream_id"] = stream_id;
  r["seq"] = seq;
  r["send_mono_ns"] = send_mono_ns;
  // Null rather than absent, so the reply builder overwrites these members in place.
  r["recv_mono_ns"] = nullptr;
  r["rtt_ns"] = nullptr;
  r["payload_size_bytes"] = payload_size_bytes;
  r["timeout"] = true;
  r["wall_unix_ns"] = wall_unix_ns;
  return r;
}

nlohmann::json make_echo_rtt_record(const SessionId& session_id, std::uint32_t agent_id,
                                    std::uint32_t peer_agent_id, std::uint32_t stream_id,
                                    std::uint64_t seq, std::uint64_t send_mono_ns,
                                    std::uint64_t recv_mono_ns, std::uint64_t reflector_dwell_ns,
                                    std::uint64_t payload_size_bytes, std::uint64_t wall_unix_ns) {
  // The reply form is the timeout form with the round trip filled in (members stay in key order).
  // The monotonic clock never runs backwards; a reading before the send still must not wrap.
  const std::uint64_t total = recv_mono_ns > send_mono_ns ? recv_mono_ns - send_mono_ns : 0;
  // Built on the timeout form, with the reply members set over it. Example: send 1,000,000,
  // receive 3,500,000 and dwell 500,000 give rtt_total_ns 2,500,000 and rtt_ns 2,000,000.
  nlohmann::json r = make_echo_timeout_record(session_id, agent_id, peer_agent_id, stream_id, seq,
                                              send_mono_ns, payload_size_bytes, wall_unix_ns);
  r["recv_mono_ns"] = recv_mono_ns;
  r["rtt_total_ns"] = total;
  r["reflector_dwell_ns"] = reflector_dwell_ns;
  // Subtracting the reflector's dwell leaves only the time the request and reply spent on the way.
  r["rtt_ns"] = network_rtt_ns(total, reflector_dwell_ns);
  // Replaces the true set by the timeout form.
  r["timeout"] = false;
  return r;
}

nlohmann::json make_stream_rx_record(const SessionId& session_id, std::uint32_t receiver_agent_id,
                                     std::uint32_t sender_agent_id, std::uint32_t stream_id,
                                     std::uint64_t seq, std::uint64_t sender_send_mono_ns,
                                     std::uint64_t receiver_recv_mono_ns,
                                     std::uint64_t receiver_wall_unix_ns,
                                     std::uint64_t payload_size_bytes, bool duplicate,
                                     bool reordered, std::uint64_t reorder_depth) {
  nlohmann::json r = base_record("stream_rx", session_id);
  r["receiver_agent_id"] = receiver_agent_id;
  r["sender_agent_id"] = sender_agent_id;
  r["stream_id"] = stream_id;
  r["seq"] = seq;
  r["sender_send_mono_ns"] = sender_send_mono_ns;
  r["receiver_recv_mono_ns"] = receiver_recv_mono_ns;
  r["receiver_wall_unix_ns"] = receiver_wall_unix_ns;
  r["payload_size_bytes"] = payload_size_bytes;
  // Fixed to true; no checksum outcome is passed into this builder.
  r["payload_crc_ok"] = true;
  // The three reordering members are written as the caller classified them; this function does not
  // check them against each other.
  r["duplicate"] = duplicate;
  r["reordered"] = reordered;
  r["reorder_depth"] = reorder_depth;
  return r;
}

void write_send_error(SampleWriter& writer, const SessionId& session_id, std::uint32_t agent_id,
                      std::uint32_t peer_agent_id, const std::string& peer_host,
                      std::uint16_t peer_port, std::uint32_t stream_id, std::uint64_t seq,
                      MessageType message_type, std::uint64_t payload_size_bytes,
                      const std::string& error_text) {
  // The wall time is read when this helper runs, not at the moment of the failed send.
  writer.write(make_send_error_record(session_id, agent_id, peer_agent_id, peer_host, peer_port,
                                      stream_id, seq, message_type, payload_size_bytes, error_text,
                                      Clock::unix_now_ns()));
}

void write_scheduler_lag(SampleWriter& writer, const SessionId& session_id, std::uint32_t agent_id,
                         std::uint64_t expected_send_mono_ns, std::uint64_t actual_send_mono_ns) {
  // The writer's return value is ignored here; what happens to a refused record is decided inside
  // the writer.
  writer.write(
      make_scheduler_lag_record(session_id, agent_id, expected_send_mono_ns, actual_send_mono_ns));
}

void write_stream_tx_summary(SampleWriter& writer, bool& written, const SessionId& session_id,
                             std::uint32_t sender_agent_id, std::uint32_t receiver_agent_id,
                             std::uint32_t stream_id, std::uint64_t next_probe_seq) {
  // The flag is set before writing, so a record the writer refuses is not retried by a later call.
  if (written) return;
  written = true;
  writer.write(make_stream_tx_summary_record(session_id, sender_agent_id, receiver_agent_id,
                                             stream_id, next_probe_seq));
}

}  // namespace vt
