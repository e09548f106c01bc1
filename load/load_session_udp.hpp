#pragma once

// Load sessions over UDP: one-way against an in-process responder on loopback or against a
// responder on another host, and two-way between two hosts, each running its own responder and
// its own outbound session.
//
// Every function returns the empty result when it cannot set up its sockets. It then also names
// the address it could not bind, "HOST:PORT", through `bind_failure` when that is given (set to
// the empty text when set-up succeeded), so that the command line can report it.
//
// Running out of memory throws std::bad_alloc out of the session, also when it is the in-process
// responder's serving thread that ran out: the session then ends as usual and throws once that
// thread has been joined.

#include <cstdint>
#include <string>
#include <vector>

#include "load/load_types.hpp"

namespace vt {

// Responder on 127.0.0.1:responder_port serving on a thread of its own, load sent from
// 127.0.0.1:sender_port. Received sets are what the responder really received.
LoadResult run_load_session_loopback(const LoadConfig& cfg, std::uint32_t datagram_bytes,
                                     std::uint16_t responder_port, std::uint16_t sender_port,
                                     std::string* bind_failure = nullptr);

// Load sent from 0.0.0.0:sender_port to a responder at host:port. Received sets are the numbers
// whose reply came back; loss rests on the responder's counts.
LoadResult run_load_session_peer(const LoadConfig& cfg, std::uint32_t datagram_bytes, const std::string& host,
                                 std::uint16_t port, std::uint16_t sender_port, std::string* bind_failure = nullptr);

// Two-way coordinator: a responder on 0.0.0.0:listen_port for the peer's load and, when
// `initiate`, a session towards peer_host:peer_port from sender_port. Afterwards it keeps
// answering for `respond_seconds` (0: not at all), then, when `received_seqs` or `received_b64`
// is given, waits for the peer's final run and fills the outputs that are given with its receive
// record. Returns the outbound session's result (the empty result when not initiating).
LoadResult run_load_bidir_endpoint(const LoadConfig& cfg, std::uint32_t datagram_bytes, std::uint16_t listen_port,
                                   const std::string& peer_host, std::uint16_t peer_port, std::uint16_t sender_port,
                                   std::vector<std::uint64_t>* received_seqs, std::string* received_b64,
                                   std::uint64_t* received_count, bool* received_capped, std::string* reordered_b64,
                                   std::string* duplicated_b64, bool initiate, std::uint32_t respond_seconds,
                                   std::string* bind_failure = nullptr);

// Two-way peer: as the coordinator, except that it loads the address that sent its responder 8
// data packets (waiting at most `discovery_timeout_ms` for it) at coordinator_port, and never
// sends that address more than 256 times the bytes its responder took from it. `coordinator`,
// when given, receives that address: empty when none was confirmed in time (no session ran) or
// when not initiating.
LoadResult run_load_bidir_peer_endpoint(const LoadConfig& cfg, std::uint32_t datagram_bytes,
                                        std::uint16_t listen_port, std::uint16_t coordinator_port,
                                        std::uint16_t sender_port, std::uint32_t discovery_timeout_ms,
                                        std::vector<std::uint64_t>* received_seqs, std::string* received_b64,
                                        std::uint64_t* received_count, bool* received_capped,
                                        std::string* reordered_b64, std::string* duplicated_b64, bool initiate,
                                        std::uint32_t respond_seconds, std::string* bind_failure = nullptr,
                                        std::string* coordinator = nullptr);

}  // namespace vt
