#pragma once

// The load packet: every datagram the load tester exchanges (data packets, replies, count
// queries) starts with the same 50-byte big-endian header; a data packet carries zero padding
// behind it up to the configured datagram size.

#include <cstdint>
#include <vector>

namespace vt {

inline constexpr std::uint64_t kLoadHeaderBytes = 50;

inline constexpr std::uint8_t kLoadKindData = 0;
inline constexpr std::uint8_t kLoadKindReply = 1;
inline constexpr std::uint8_t kLoadKindCountQuery = 2;

// The level of a session's final working run, whose receive record is the forward record.
inline constexpr std::uint16_t kFinalRunLevel = 0xFFFF;

struct LoadPacket {
  std::uint8_t kind = 0;          // 0 data, 1 reply, 2 count query
  std::uint64_t seq = 0;          // counted from 1 within the level
  std::uint64_t t_send_ns = 0;    // stamping host's steady clock when built
  std::uint64_t echo_seq = 0;     // reply: the answered sequence number
  std::uint64_t t_rx_ns = 0;      // reply: responder's clock at the answered packet's arrival
  std::uint16_t level = 0;        // run of the load session the packet belongs to
  std::uint16_t pad_len = 0;      // zero bytes behind the header
  std::uint64_t count = 0;        // reply: distinct numbers of the level recorded so far
};

// The 50 + pad_len bytes of `packet`.
std::vector<std::uint8_t> encode_load_packet(const LoadPacket& packet);

// Writes the 50 header bytes of `packet` to `out` and leaves the padding behind them alone: a
// sender that keeps one zeroed datagram buffer rewrites only the header for every packet.
void encode_load_header(const LoadPacket& packet, std::uint8_t* out);

// True when the `length` bytes at `data` are a load packet; fills `packet` when it is not null.
// `pad_len` is held to the bytes present behind the header.
bool decode_load_packet(const std::uint8_t* data, std::uint64_t length, LoadPacket* packet);

}  // namespace vt
