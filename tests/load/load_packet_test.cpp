/*
 * Tests the load datagram codec. encode_load_packet writes a 50-byte big-endian header behind a
 * four-byte magic and a version byte, then pad_len zero bytes. encode_load_header writes just the
 * header into a caller's buffer. decode_load_packet checks length, magic and version, fills the
 * output only when one is given, and reports how much padding is really present. A fixed sample
 * with distinct bytes in every field pins the exact layout and a lossless round trip.
 */
#include "load/load_packet.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Every multi-byte field gets distinct bytes, and seq and level their full-width maxima, so a
// misplaced, swapped or truncated field shows up in the byte comparison. pad_len 0 keeps the
// encoding to the bare header.
vt::LoadPacket sample_packet() {
  vt::LoadPacket p;
  p.kind = 1;
  p.seq = std::numeric_limits<std::uint64_t>::max();
  p.t_send_ns = 0x0102030405060708ULL;
  p.echo_seq = 0x1112131415161718ULL;
  p.t_rx_ns = 0x2122232425262728ULL;
  p.level = 0xFFFF;
  p.pad_len = 0;
  p.count = 0x3132333435363738ULL;
  return p;
}

// Compares the eight fields set by sample_packet one by one.
bool same(const vt::LoadPacket& a, const vt::LoadPacket& b) {
  return a.kind == b.kind && a.seq == b.seq && a.t_send_ns == b.t_send_ns && a.echo_seq == b.echo_seq &&
         a.t_rx_ns == b.t_rx_ns && a.level == b.level && a.pad_len == b.pad_len && a.count == b.count;
}

TEST(LoadPacket, LayoutIsBigEndianBehindMagicAndVersion) {
  const auto bytes = vt::encode_load_packet(sample_packet());
  // 50 bytes: 8 for magic, version, kind and pad_len, four 8-byte fields, a 2-byte level and an
  // 8-byte count.
  ASSERT_EQ(bytes.size(), 50u);
  const std::vector<std::uint8_t> expected = {
      'V', 'T', 'L', '1', 1, 1, 0, 0,                             // magic, version, kind, pad_len
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,             // seq
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,             // t_send_ns
      0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,             // echo_seq
      0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,             // t_rx_ns
      0xFF, 0xFF,                                                 // level
      0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};            // count
  EXPECT_EQ(bytes, expected);
}

TEST(LoadPacket, RoundTripKeepsEveryField) {
  const vt::LoadPacket in = sample_packet();
  const auto bytes = vt::encode_load_packet(in);
  vt::LoadPacket out;
  ASSERT_TRUE(vt::decode_load_packet(bytes.data(), bytes.size(), &out));
  EXPECT_TRUE(same(in, out));
}

TEST(LoadPacket, DataPacketIsPaddedWithZeros) {
  vt::LoadPacket data;
  data.seq = 7;
  data.pad_len = 1150;
  const auto bytes = vt::encode_load_packet(data);
  // 50-byte header plus 1150 pad bytes.
  ASSERT_EQ(bytes.size(), 1200u);
  for (std::size_t i = 50; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;

  // The header-only writer over a zeroed buffer gives the same bytes.
  std::vector<std::uint8_t> buffer(1200, 0);
  // Only the header is written into the buffer, so the untouched zeros of the buffer must equal
  // the encoder's padding.
  vt::encode_load_header(data, buffer.data());
  EXPECT_EQ(buffer, bytes);
}

TEST(LoadPacket, DecodeEdgeCases) {
  // Encodes a packet declaring `declared` pad bytes, then truncates or zero-extends it to `length`
  // bytes, so declared and actual size can disagree.
  auto with_pad = [](std::size_t length, std::uint16_t declared) {
    vt::LoadPacket p;
    p.pad_len = declared;
    auto bytes = vt::encode_load_packet(p);
    bytes.resize(length, 0);
    return bytes;
  };
  // Changes a single byte of a default header, so each decoder check is exercised on its own.
  auto altered = [](std::size_t index, std::uint8_t value) {
    auto bytes = vt::encode_load_packet(vt::LoadPacket{});
    bytes[index] = value;
    return bytes;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    bool valid;
    std::uint16_t pad_len;
    std::uint8_t kind;
  };
  // A decoded pad_len equals the declared one only when that many bytes follow the header: 50
  // bytes declaring 1150 still decode, with pad_len 0. The version must be 1, the magic is
  // case-sensitive byte by byte, and kind 7 is accepted unchecked.
  const std::vector<Case> cases = {
      {"49 bytes", with_pad(49, 0), false, 0, 0},
      {"50 bytes declaring 1150", with_pad(50, 1150), true, 0, 0},
      {"1200 bytes declaring 10", with_pad(1200, 10), true, 10, 0},
      {"1200 bytes declaring 1150", with_pad(1200, 1150), true, 1150, 0},
      {"version 2", altered(4, 2), false, 0, 0},
      {"magic byte 0", altered(0, 'v'), false, 0, 0},
      {"magic byte 1", altered(1, 't'), false, 0, 0},
      {"magic byte 2", altered(2, 'l'), false, 0, 0},
      {"magic byte 3", altered(3, '2'), false, 0, 0},
      {"kind 7", altered(5, 7), true, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::LoadPacket out;
    // Seeded with 999 so a valid decode is seen to overwrite pad_len.
    out.pad_len = 999;
    EXPECT_EQ(vt::decode_load_packet(c.bytes.data(), c.bytes.size(), &out), c.valid);
    // A null output only discards the fields; validity must come out the same.
    EXPECT_EQ(vt::decode_load_packet(c.bytes.data(), c.bytes.size(), nullptr), c.valid);
    if (c.valid) {
      EXPECT_EQ(out.pad_len, c.pad_len);
      EXPECT_EQ(out.kind, c.kind);
    }
  }
  // A null data pointer is rejected even with a length of 50.
  EXPECT_FALSE(vt::decode_load_packet(nullptr, 50, nullptr));
}

}  // namespace
