#pragma once

// The probe packet: every datagram two agents exchange. A fixed 84-byte big-endian header
// followed by a payload of up to 65535 bytes:
//
//   0  magic "VTP1"        24 agent id (u32)       56 payload length (u16)   68 reserved tail (16)
//   4  version 1           28 stream id (u32)      58 reserved, 0            84 payload
//   5  header length 84    32 seq (u64)            60 header CRC (bytes 0..83, 60..63 as zero)
//   6  type                40 send mono ns (u64)   64 payload CRC (0 when empty)
//   7  flags               48 send unix ns (u64)
//   8  session id (16)
//
// flags bit 0: an echo reply carries the reflector's dwell in payload bytes 0..7.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vt {

enum class MessageType : std::uint8_t {
  Hello = 1,
  HelloAck = 2,
  Bye = 4,
  EchoRequest = 10,
  EchoReply = 11,
  StreamProbe = 20,
};

// 16 random bytes that identify one measurement session.
using SessionId = std::array<std::uint8_t, 16>;

inline constexpr std::uint32_t kProbeMagic = 0x56545031u;  // "VTP1"
inline constexpr std::uint8_t kProbeVersion = 1;
inline constexpr std::uint8_t kProbeHeaderLen = 84;
inline constexpr std::uint8_t kFlagReflectorDwell = 0x01;
// Receive buffer of every agent socket: room for the largest datagram UDP carries.
inline constexpr std::uint64_t kProbeRecvBufferBytes = 65536;

struct ProbePacketHeader {
  std::uint32_t magic = kProbeMagic;         // set by decode; encode writes "VTP1"
  std::uint8_t version = kProbeVersion;      // set by decode; encode writes 1
  std::uint8_t header_len = kProbeHeaderLen; // set by decode; encode writes 84
  MessageType type = static_cast<MessageType>(0);
  std::uint8_t flags = 0;
  SessionId session_id{};
  std::uint32_t agent_id = 0;
  std::uint32_t stream_id = 0;
  std::uint64_t seq = 0;
  std::uint64_t send_mono_ns = 0;
  std::uint64_t send_unix_ns = 0;
  std::uint16_t payload_len = 0;  // set by decode; encode writes the payload's real length
  std::uint16_t reserved = 0;     // written as 0, never read
  std::uint32_t header_crc = 0;   // as received; encode computes it
  std::uint32_t payload_crc = 0;  // as received; encode computes it
  std::array<std::uint8_t, 16> reserved_tail{};
};

struct ProbePacket {
  ProbePacketHeader header;
  std::vector<std::uint8_t> payload;

  // The whole datagram: the 84 header bytes with fresh CRCs, then the payload. The payload must
  // stay within 65535 bytes (only its low 16 length bits are written).
  std::vector<std::uint8_t> encode() const;

  // Parses one received datagram. Refuses (returns false, `*out` untouched) a null argument, a
  // datagram shorter than 84 bytes, a foreign magic, version or header length, a payload cut
  // short, and a header or payload whose CRC does not match. Bytes after the payload are
  // ignored; the message type is not checked.
  static bool decode(const std::uint8_t* data, std::uint64_t len, ProbePacket* out);

  // Whether the stored CRCs are those encode would write for this header and payload.
  bool validate_crc() const;
};

// CRC-32/ISO-HDLC (reflected, polynomial 0xEDB88320, init and final XOR 0xFFFFFFFF); 0 for no bytes.
std::uint32_t crc32(const std::uint8_t* data, std::uint64_t len);

// Writes the dwell into payload bytes 0..7 and sets flags bit 0; a payload under 8 bytes is left
// alone. The CRCs are computed by encode afterwards.
void stamp_reflector_dwell(ProbePacket& packet, std::uint64_t dwell_ns);

// The dwell an echo reply carries, 0 when it carries none.
std::uint64_t reflector_dwell_ns(const ProbePacket& packet);

// Round trip without the reflector's dwell; 0 when the dwell is larger than the total.
std::uint64_t network_rtt_ns(std::uint64_t total_ns, std::uint64_t dwell_ns);

// A Hello, HelloAck or Bye of the session: stream id 0, seq 0, flags 0, both clocks read now and
// no payload.
ProbePacket make_control_packet(MessageType type, const SessionId& session_id, std::uint32_t agent_id);

// A fresh session id from the system's non-deterministic random device.
SessionId random_session_id();

// 32 lowercase hexadecimal digits, two per byte in byte order, high nibble first.
std::string session_id_hex(const SessionId& id);

}  // namespace vt
