/*
 * Writes and reads the fixed 50-byte load header, whose multi-byte fields are big-endian through
 * put_be and get_be. encode_load_packet zero-fills a buffer of header plus padding and lets
 * encode_load_header overwrite only its first 50 bytes.
 */
#include "load/load_packet.hpp"

#include <algorithm>

#include "net/byte_order.hpp"

namespace vt {

namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'T', 'L', '1'};
constexpr std::uint8_t kVersion = 1;

}  // namespace

// Layout by offset: magic 0-3, version 4, kind 5, pad_len 6-7, seq 8-15, t_send_ns 16-23, echo_seq
// 24-31, t_rx_ns 32-39, level 40-41, count 42-49.
void encode_load_header(const LoadPacket& packet, std::uint8_t* out) {
  std::copy(std::begin(kMagic), std::end(kMagic), out);
  out[4] = kVersion;
  out[5] = packet.kind;
  put_be(out + 6, packet.pad_len, 2);
  put_be(out + 8, packet.seq, 8);
  put_be(out + 16, packet.t_send_ns, 8);
  put_be(out + 24, packet.echo_seq, 8);
  put_be(out + 32, packet.t_rx_ns, 8);
  put_be(out + 40, packet.level, 2);
  put_be(out + 42, packet.count, 8);
}

std::vector<std::uint8_t> encode_load_packet(const LoadPacket& packet) {
  std::vector<std::uint8_t> bytes(kLoadHeaderBytes + packet.pad_len, 0);
  encode_load_header(packet, bytes.data());
  return bytes;
}

bool decode_load_packet(const std::uint8_t* data, std::uint64_t length, LoadPacket* packet) {
  if (data == nullptr || length < kLoadHeaderBytes) return false;
  // Magic and version are checked before `packet` is looked at, so a null `packet` still gets a
  // format test.
  if (!std::equal(std::begin(kMagic), std::end(kMagic), data) || data[4] != kVersion) return false;
  if (packet == nullptr) return true;
  packet->kind = data[5];
  const std::uint64_t declared_pad = get_be(data + 6, 2);
  // Declared padding is held to what arrived. A 60-byte datagram that declares 100 pad bytes gets
  // pad_len 10. length is at least 50 here, so the subtraction cannot wrap.
  packet->pad_len = static_cast<std::uint16_t>(std::min(declared_pad, length - kLoadHeaderBytes));
  packet->seq = get_be(data + 8, 8);
  packet->t_send_ns = get_be(data + 16, 8);
  packet->echo_seq = get_be(data + 24, 8);
  packet->t_rx_ns = get_be(data + 32, 8);
  packet->level = static_cast<std::uint16_t>(get_be(data + 40, 2));
  packet->count = get_be(data + 42, 8);
  return true;
}

}  // namespace vt
