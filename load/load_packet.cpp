#include "load/load_packet.hpp"

#include <algorithm>

namespace vt {

namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'T', 'L', '1'};
constexpr std::uint8_t kVersion = 1;

template <class T>
void put_be(std::uint8_t* out, T value) {
  for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xFFu);
    value = static_cast<T>(value >> 8);
  }
}

template <class T>
T get_be(const std::uint8_t* in) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | in[i]);
  return value;
}

}  // namespace

void encode_load_header(const LoadPacket& packet, std::uint8_t* out) {
  std::copy(std::begin(kMagic), std::end(kMagic), out);
  out[4] = kVersion;
  out[5] = packet.kind;
  put_be<std::uint16_t>(out + 6, packet.pad_len);
  put_be<std::uint64_t>(out + 8, packet.seq);
  put_be<std::uint64_t>(out + 16, packet.t_send_ns);
  put_be<std::uint64_t>(out + 24, packet.echo_seq);
  put_be<std::uint64_t>(out + 32, packet.t_rx_ns);
  put_be<std::uint16_t>(out + 40, packet.level);
  put_be<std::uint64_t>(out + 42, packet.count);
}

std::vector<std::uint8_t> encode_load_packet(const LoadPacket& packet) {
  std::vector<std::uint8_t> bytes(kLoadHeaderBytes + packet.pad_len, 0);
  encode_load_header(packet, bytes.data());
  return bytes;
}

bool decode_load_packet(const std::uint8_t* data, std::uint64_t length, LoadPacket* packet) {
  if (data == nullptr || length < kLoadHeaderBytes) return false;
  if (!std::equal(std::begin(kMagic), std::end(kMagic), data) || data[4] != kVersion) return false;
  if (packet == nullptr) return true;
  packet->kind = data[5];
  const std::uint64_t declared_pad = get_be<std::uint16_t>(data + 6);
  packet->pad_len = static_cast<std::uint16_t>(std::min(declared_pad, length - kLoadHeaderBytes));
  packet->seq = get_be<std::uint64_t>(data + 8);
  packet->t_send_ns = get_be<std::uint64_t>(data + 16);
  packet->echo_seq = get_be<std::uint64_t>(data + 24);
  packet->t_rx_ns = get_be<std::uint64_t>(data + 32);
  packet->level = get_be<std::uint16_t>(data + 40);
  packet->count = get_be<std::uint64_t>(data + 42);
  return true;
}

}  // namespace vt
