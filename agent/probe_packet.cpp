/*
 * Converts probe packets to and from their wire form and provides the helpers both agent roles
 * build packets with. encode computes the payload CRC first, then writes the header, whose own CRC
 * therefore covers the payload CRC. decode checks length, magic, version, header length and both
 * CRCs before it writes anything into the output packet. The dwell helpers let a reflector put its
 * processing time into an echo reply, and the initiator subtracts it from the round trip.
 */
#include "agent/probe_packet.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <utility>

#include "analytics/clock.hpp"
#include "net/byte_order.hpp"

namespace vt {

namespace {

constexpr std::size_t kHeaderSize = kProbeHeaderLen;
// The payload CRC lies inside the header CRC's range, so it must be in place before the header CRC
// is computed.
constexpr std::size_t kHeaderCrcOffset = 60;
constexpr std::size_t kPayloadCrcOffset = 64;
constexpr std::uint8_t kMagicBytes[4] = {'V', 'T', 'P', '1'};

// Entry i is i run through eight shift rounds, XORing the polynomial whenever the bit shifted out
// is 1. Example: 128 shifts down to 1 in seven rounds and becomes 0xEDB88320 in the eighth.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

// Writes the 84 header bytes for `h` with the given payload length and CRC to `b`; the header CRC
// is computed over them with its own field still zero.
void write_header(std::uint8_t* b, const ProbePacketHeader& h, std::uint16_t payload_len,
                  std::uint32_t payload_crc) {
  // Zeroing first leaves the CRC field and the reserved bytes at zero while the header CRC is
  // computed.
  std::memset(b, 0, kHeaderSize);
  std::memcpy(b, kMagicBytes, 4);
  b[4] = kProbeVersion;
  b[5] = kProbeHeaderLen;
  b[6] = static_cast<std::uint8_t>(h.type);
  b[7] = h.flags;
  std::memcpy(b + 8, h.session_id.data(), h.session_id.size());
  put_be(b + 24, h.agent_id, 4);
  put_be(b + 28, h.stream_id, 4);
  put_be(b + 32, h.seq, 8);
  put_be(b + 40, h.send_mono_ns, 8);
  put_be(b + 48, h.send_unix_ns, 8);
  // The length comes from the argument, not from h.payload_len, and h.reserved is never written.
  put_be(b + 56, payload_len, 2);
  put_be(b + 58, 0, 2);
  put_be(b + kPayloadCrcOffset, payload_crc, 4);
  std::memcpy(b + 68, h.reserved_tail.data(), h.reserved_tail.size());
  put_be(b + kHeaderCrcOffset, crc32(b, kHeaderSize), 4);
}

// The 84 header bytes as a byte vector.
std::vector<std::uint8_t> encode_header(const ProbePacketHeader& h, std::uint16_t payload_len,
                                        std::uint32_t payload_crc) {
  std::vector<std::uint8_t> b(kHeaderSize);
  write_header(b.data(), h, payload_len, payload_crc);
  return b;
}

}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::uint64_t len) {
  std::uint32_t c = 0xFFFFFFFFu;
  // Each byte is XORed into the low byte of the register, which indexes the table; the register
  // shifts right by one byte per step.
  for (std::uint64_t i = 0; i < len; ++i) c = kCrcTable[(c ^ data[i]) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::vector<std::uint8_t> ProbePacket::encode() const {
  const std::uint32_t pcrc = crc32(payload.data(), payload.size());
  std::vector<std::uint8_t> out(kHeaderSize + payload.size());
  write_header(out.data(), header, static_cast<std::uint16_t>(payload.size() & 0xFFFFu), pcrc);
  // An empty vector's data() may be null, and memcpy must not get a null pointer even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
  return out;
}

bool ProbePacket::decode(const std::uint8_t* data, std::uint64_t len, ProbePacket* out) {
  if (out == nullptr || data == nullptr || len < kHeaderSize) return false;
  if (std::memcmp(data, kMagicBytes, 4) != 0) return false;
  if (data[4] != kProbeVersion) return false;
  if (data[5] != kProbeHeaderLen) return false;
  const auto payload_len = static_cast<std::uint16_t>(get_be(data + 56, 2));
  // Example: a 100-byte datagram announcing 20 payload bytes needs 104 and is refused. One
  // announcing 10 bytes passes, and its last 6 bytes are ignored.
  if (len < kHeaderSize + payload_len) return false;

  std::array<std::uint8_t, kHeaderSize> head{};
  // The header is checked on a copy so that the CRC field can be zeroed, as when it was computed,
  // without writing to the caller's buffer.
  std::memcpy(head.data(), data, kHeaderSize);
  std::memset(head.data() + kHeaderCrcOffset, 0, 4);
  const auto header_crc = static_cast<std::uint32_t>(get_be(data + kHeaderCrcOffset, 4));
  if (crc32(head.data(), head.size()) != header_crc) return false;
  const auto payload_crc = static_cast<std::uint32_t>(get_be(data + kPayloadCrcOffset, 4));
  // An empty payload must carry CRC 0, the CRC of no bytes.
  if (crc32(data + kHeaderSize, payload_len) != payload_crc) return false;

  // Copy the payload before touching *out, so that a failed allocation leaves it as it was.
  std::vector<std::uint8_t> payload(data + kHeaderSize, data + kHeaderSize + payload_len);
  ProbePacketHeader& h = out->header;
  h.magic = static_cast<std::uint32_t>(get_be(data, 4));
  h.version = data[4];
  h.header_len = data[5];
  // Any type byte is accepted, and handlers ignore values they do not know.
  h.type = static_cast<MessageType>(data[6]);
  h.flags = data[7];
  std::memcpy(h.session_id.data(), data + 8, h.session_id.size());
  h.agent_id = static_cast<std::uint32_t>(get_be(data + 24, 4));
  h.stream_id = static_cast<std::uint32_t>(get_be(data + 28, 4));
  h.seq = get_be(data + 32, 8);
  h.send_mono_ns = get_be(data + 40, 8);
  h.send_unix_ns = get_be(data + 48, 8);
  h.payload_len = payload_len;
  h.header_crc = header_crc;
  h.payload_crc = payload_crc;
  std::memcpy(h.reserved_tail.data(), data + 68, h.reserved_tail.size());
  out->payload = std::move(payload);
  return true;
}

bool ProbePacket::validate_crc() const {
  if (payload.size() > 0xFFFFu) return false;
  const std::uint32_t pcrc = crc32(payload.data(), payload.size());
  // The header CRC is recomputed from the real payload size, not from header.payload_len, so a
  // stale length field makes the comparison fail.
  const std::vector<std::uint8_t> head =
      encode_header(header, static_cast<std::uint16_t>(payload.size()), pcrc);
  const auto hcrc = static_cast<std::uint32_t>(get_be(head.data() + kHeaderCrcOffset, 4));
  return hcrc == header.header_crc && pcrc == header.payload_crc;
}

void stamp_reflector_dwell(ProbePacket& packet, std::uint64_t dwell_ns) {
  // A short payload keeps the flag clear, so reflector_dwell_ns reports 0 for it instead of
  // reading past the end.
  if (packet.payload.size() < 8) return;
  put_be(packet.payload.data(), dwell_ns, 8);
  packet.header.flags = static_cast<std::uint8_t>(packet.header.flags | kFlagReflectorDwell);
}

std::uint64_t reflector_dwell_ns(const ProbePacket& packet) {
  if ((packet.header.flags & kFlagReflectorDwell) == 0 || packet.payload.size() < 8) return 0;
  return get_be(packet.payload.data(), 8);
}

std::uint64_t network_rtt_ns(std::uint64_t total_ns, std::uint64_t dwell_ns) {
  // Example: a total of 5,000,000 ns with 1,000,000 ns of dwell gives 4,000,000. A dwell of
  // 7,000,000 gives 0 instead of wrapping.
  return dwell_ns > total_ns ? 0 : total_ns - dwell_ns;
}

ProbePacket make_control_packet(MessageType type, const SessionId& session_id, std::uint32_t agent_id) {
  ProbePacket packet;
  packet.header.type = type;
  packet.header.flags = 0;
  packet.header.session_id = session_id;
  packet.header.agent_id = agent_id;
  packet.header.stream_id = 0;
  packet.header.seq = 0;
  packet.header.send_mono_ns = Clock::steady_now_ns();
  packet.header.send_unix_ns = Clock::unix_now_ns();
  return packet;
}

SessionId random_session_id() {
  std::random_device rd;
  SessionId id{};
  // Sixteen draws, each keeping only its low 8 bits.
  for (auto& byte : id) byte = static_cast<std::uint8_t>(rd() & 0xFFu);
  return id;
}

std::string session_id_hex(const SessionId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(id.size() * 2);
  for (const std::uint8_t byte : id) {
    // Example: byte 0xA7 becomes "a7".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0Fu]);
  }
  return text;
}

}  // namespace vt
