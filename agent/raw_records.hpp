#pragma once

// The per-event records of the raw log ("vantorel.raw_sample.v1"), told apart by "sample_type":
// "send_error", "scheduler_lag", "echo_rtt" (reply and timeout forms), "stream_rx" and
// "stream_tx_summary". Every record carries "schema", "sample_type" and "session_id"; all numbers
// are unsigned integers. The writer serialises each record compactly with its keys in byte order.
//
// The make_* functions build one record; the write_* functions build one and hand it to the
// writer once, ignoring whether the writer took it.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/probe_packet.hpp"

namespace vt {

class SampleWriter;

inline constexpr const char* kRawSampleSchema = "vantorel.raw_sample.v1";

// A failed send of an echo request or stream probe. "message_type" is "echo_request" for an
// EchoRequest and "stream_probe" for every other type; an empty error text becomes "send failed".
nlohmann::json make_send_error_record(const SessionId& session_id, std::uint32_t agent_id,
                                      std::uint32_t peer_agent_id, const std::string& peer_host,
                                      std::uint16_t peer_port, std::uint32_t stream_id,
                                      std::uint64_t seq, MessageType message_type,
                                      std::uint64_t payload_size_bytes,
                                      const std::string& error_text, std::uint64_t wall_unix_ns);

// How late a send was: "lag_ns" is actual - expected when actual is later, else 0.
nlohmann::json make_scheduler_lag_record(const SessionId& session_id, std::uint32_t agent_id,
                                         std::uint64_t expected_send_mono_ns,
                                         std::uint64_t actual_send_mono_ns);

// The stream probes this agent sent successfully: "sent_count" = next_probe_seq - 1.
nlohmann::json make_stream_tx_summary_record(const SessionId& session_id,
                                             std::uint32_t sender_agent_id,
                                             std::uint32_t receiver_agent_id,
                                             std::uint32_t stream_id,
                                             std::uint64_t next_probe_seq);

// An echo reply matched to its pending request. peer_agent_id is the agent id in the reply's
// header; send_mono_ns is the pass time the request was sent in and wall_unix_ns the wall clock
// read right after that send. "rtt_total_ns" = recv - send, "rtt_ns" = total - dwell (0 when the
// dwell is larger).
nlohmann::json make_echo_rtt_record(const SessionId& session_id, std::uint32_t agent_id,
                                    std::uint32_t peer_agent_id, std::uint32_t stream_id,
                                    std::uint64_t seq, std::uint64_t send_mono_ns,
                                    std::uint64_t recv_mono_ns, std::uint64_t reflector_dwell_ns,
                                    std::uint64_t payload_size_bytes, std::uint64_t wall_unix_ns);

// An echo request that expired without a reply: the reply form with the configured peer id,
// "recv_mono_ns" and "rtt_ns" null, no "rtt_total_ns" or "reflector_dwell_ns", "timeout" true.
nlohmann::json make_echo_timeout_record(const SessionId& session_id, std::uint32_t agent_id,
                                        std::uint32_t peer_agent_id, std::uint32_t stream_id,
                                        std::uint64_t seq, std::uint64_t send_mono_ns,
                                        std::uint64_t payload_size_bytes,
                                        std::uint64_t wall_unix_ns);

// One received stream probe of the session, duplicates included. receiver_recv_mono_ns is the
// clock reading handed to the aggregator, receiver_wall_unix_ns the wall clock when the record is
// built; "payload_crc_ok" is always true.
nlohmann::json make_stream_rx_record(const SessionId& session_id, std::uint32_t receiver_agent_id,
                                     std::uint32_t sender_agent_id, std::uint32_t stream_id,
                                     std::uint64_t seq, std::uint64_t sender_send_mono_ns,
                                     std::uint64_t receiver_recv_mono_ns,
                                     std::uint64_t receiver_wall_unix_ns,
                                     std::uint64_t payload_size_bytes, bool duplicate,
                                     bool reordered, std::uint64_t reorder_depth);

// Writes a "send_error" record stamped with the wall clock now.
void write_send_error(SampleWriter& writer, const SessionId& session_id, std::uint32_t agent_id,
                      std::uint32_t peer_agent_id, const std::string& peer_host,
                      std::uint16_t peer_port, std::uint32_t stream_id, std::uint64_t seq,
                      MessageType message_type, std::uint64_t payload_size_bytes,
                      const std::string& error_text);

// Writes a "scheduler_lag" record.
void write_scheduler_lag(SampleWriter& writer, const SessionId& session_id, std::uint32_t agent_id,
                         std::uint64_t expected_send_mono_ns, std::uint64_t actual_send_mono_ns);

// Writes the "stream_tx_summary" record once per run: only the call that finds `written` false
// writes, and it sets `written`.
void write_stream_tx_summary(SampleWriter& writer, bool& written, const SessionId& session_id,
                             std::uint32_t sender_agent_id, std::uint32_t receiver_agent_id,
                             std::uint32_t stream_id, std::uint64_t next_probe_seq);

}  // namespace vt
