/*
 * Checks ProbePacket's wire format against a bit-by-bit CRC-32 and small big-endian helpers of its
 * own. The expected layout is an 84-byte header with the payload length at offset 56, the header
 * CRC at 60 (computed with that field zeroed), the payload CRC at 64 and a tail up to 83, followed
 * by the payload. Tests encode known headers and compare bytes, decode them back into a sentinel
 * so that every field must be overwritten, and corrupt single fields to confirm that decode
 * refuses and leaves its output untouched. Further tests cover validate_crc, reflector dwell
 * stamping, RTT subtraction, session id text and randomized fuzzing.
 */
#include "agent/probe_packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Bit-by-bit CRC-32 (reflected 0xEDB88320), the reference the table-driven one must match.
std::uint32_t crc32_bitwise(const std::uint8_t* data, std::size_t len) {
  // The register starts at all ones and is inverted on return, so an empty input yields 0. Each
  // byte is XORed into the low bits and then shifted out one bit at a time.
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < len; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

// Reads n bytes most-significant first, e.g. {0x00, 0x11} gives 0x0011; it does no bounds
// checking, so callers pass offsets inside b.
std::uint64_t be(const Bytes& b, std::size_t off, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[off + i];
  return v;
}

// Writes the low n bytes of v from the last position backwards, so the most significant byte lands
// at off.
void put_be(Bytes& b, std::size_t off, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    b[off + i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

// Recomputes the header CRC of a datagram after a deliberate change to its header.
void fix_header_crc(Bytes& b) {
  // The field is zeroed first because the header CRC is taken over all 84 header bytes with its
  // own field at zero, the same rule EmptyPayloadLayout checks.
  put_be(b, 60, 0, 4);
  put_be(b, 60, crc32_bitwise(b.data(), 84), 4);
}

vt::ProbePacket make_packet(vt::MessageType type, std::size_t payload_size, std::uint64_t seq = 7) {
  vt::ProbePacket p;
  p.header.type = type;
  // Bytes 0xA0..0xAF are all distinct, so a swapped or shifted byte changes the encoding.
  for (std::uint8_t i = 0; i < 16; ++i) p.header.session_id[i] = static_cast<std::uint8_t>(0xA0 + i);
  p.header.agent_id = 0x01020304u;
  p.header.stream_id = 0x0A0B0C0Du;
  p.header.seq = seq;
  p.header.send_mono_ns = 0x1122334455667788ull;
  p.header.send_unix_ns = 0x8877665544332211ull;
  // Payload byte i is (seq + i) % 256, so packets with different seqs carry different payloads.
  for (std::size_t i = 0; i < payload_size; ++i) p.payload.push_back(static_cast<std::uint8_t>((seq + i) % 256));
  return p;
}

// Compares every header field and the payload; the refusal tests use it to prove that decode wrote
// nothing.
bool same(const vt::ProbePacket& a, const vt::ProbePacket& b) {
  const auto& x = a.header;
  const auto& y = b.header;
  return x.magic == y.magic && x.version == y.version && x.header_len == y.header_len &&
         x.type == y.type && x.flags == y.flags && x.session_id == y.session_id &&
         x.agent_id == y.agent_id && x.stream_id == y.stream_id && x.seq == y.seq &&
         x.send_mono_ns == y.send_mono_ns && x.send_unix_ns == y.send_unix_ns &&
         x.payload_len == y.payload_len && x.reserved == y.reserved &&
         x.header_crc == y.header_crc && x.payload_crc == y.payload_crc &&
         x.reserved_tail == y.reserved_tail && a.payload == b.payload;
}

// A decode target that differs from anything the tests decode.
vt::ProbePacket sentinel() {
  // Its magic, version, header length and CRC values differ from anything a successful decode
  // produces, so any overwritten field shows up.
  vt::ProbePacket s = make_packet(vt::MessageType::Bye, 3, 99);
  s.header.magic = 1;
  s.header.version = 9;
  s.header.header_len = 9;
  s.header.payload_len = 1234;
  s.header.header_crc = 0xDEADBEEF;
  s.header.payload_crc = 0xFEEDFACE;
  s.header.reserved_tail.fill(0x5A);
  return s;
}

TEST(ProbePacket, Crc32CheckValues) {
  const std::string check = "123456789";
  // "123456789" is the standard CRC-32 check string; the null, zero-length case must return 0
  // without reading.
  EXPECT_EQ(vt::crc32(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0xCBF43926u);
  EXPECT_EQ(vt::crc32(nullptr, 0), 0u);
  std::mt19937 rng(7);
  // The lengths include 84 (one header) and sizes well beyond a typical payload, each compared
  // with the bitwise reference.
  for (int n : {1, 2, 3, 84, 255, 1200, 4099}) {
    Bytes data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(vt::crc32(data.data(), data.size()), crc32_bitwise(data.data(), data.size())) << n;
  }
}

TEST(ProbePacket, EmptyPayloadLayout) {
  vt::ProbePacket p = make_packet(vt::MessageType::HelloAck, 0);
  // Flags are copied verbatim into byte 7, which lets 0x80 be seen in the expected bytes.
  p.header.flags = 0x80;
  // Fields that encode must not consult.
  p.header.magic = 0;
  p.header.version = 7;
  p.header.header_len = 3;
  p.header.payload_len = 500;
  p.header.reserved = 0xFFFF;
  p.header.header_crc = 1;
  p.header.payload_crc = 2;
  const Bytes b = p.encode();
  ASSERT_EQ(b.size(), 84u);

  // Bytes 0-3 are the magic, 4 the version, 5 the header length (84), 6 the type (HelloAck is 2),
  // 7 the flags, and 8-23 the session id.
  Bytes expected = {'V', 'T', 'P', '1', 1, 84, 2, 0x80};
  for (std::uint8_t i = 0; i < 16; ++i) expected.push_back(static_cast<std::uint8_t>(0xA0 + i));
  const Bytes rest = {1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D,                      // agent, stream
                      0, 0, 0, 0, 0, 0, 0, 7,                                  // seq
                      0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,          // mono
                      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,          // unix
                      0, 0, 0, 0};                                             // len, reserved
  expected.insert(expected.end(), rest.begin(), rest.end());
  // Layout from offset 24: agent 24, stream 28, seq 32, mono 40, unix 48, payload length 56,
  // reserved 58, header CRC 60, payload CRC 64, tail 68..83.
  expected.resize(84, 0);  // header CRC (checked below), payload CRC 0, zero tail
  Bytes got = b;
  // The CRC field is zeroed in the copy so the byte comparison excludes it; its value is checked
  // on its own against the expected bytes, which hold 0 at 60.
  put_be(got, 60, 0, 4);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(be(b, 60, 4), crc32_bitwise(expected.data(), 84));

  vt::ProbePacket d;
  ASSERT_TRUE(vt::ProbePacket::decode(b.data(), b.size(), &d));
  EXPECT_TRUE(d.payload.empty());
  EXPECT_EQ(d.header.payload_len, 0u);
  // An empty payload gets payload CRC 0, matching crc32(nullptr, 0) == 0.
  EXPECT_EQ(d.header.payload_crc, 0u);
}

TEST(ProbePacket, RoundTripAllTypes) {
  const vt::MessageType types[] = {vt::MessageType::Hello,       vt::MessageType::HelloAck,
                                   vt::MessageType::Bye,         vt::MessageType::EchoRequest,
                                   vt::MessageType::EchoReply,   vt::MessageType::StreamProbe};
  // Sizes run 0, 5, 20, 65, 200, 605 through size = size * 3 + 5, one size for each of the six
  // types.
  std::size_t size = 0;
  for (const auto type : types) {
    // A seq of 250 + size makes the filler bytes wrap past 255 within the payload.
    vt::ProbePacket p = make_packet(type, size, 250 + size);
    // Flags alternate by parity: 0, 1, 0, 1, 0, 1 for the six sizes.
    p.header.flags = static_cast<std::uint8_t>(size & 1);
    p.header.reserved_tail[3] = 0x42;  // foreign tail bytes travel both ways
    const Bytes b = p.encode();
    ASSERT_EQ(b.size(), 84 + size);
    EXPECT_EQ(be(b, 56, 2), size);
    EXPECT_EQ(be(b, 64, 4), crc32_bitwise(p.payload.data(), size));

    // Decoding into the sentinel rather than a fresh packet shows that each checked field was
    // written by decode.
    vt::ProbePacket d = sentinel();
    ASSERT_TRUE(vt::ProbePacket::decode(b.data(), b.size(), &d)) << static_cast<int>(type);
    EXPECT_EQ(d.header.magic, 0x56545031u);
    EXPECT_EQ(d.header.version, 1);
    EXPECT_EQ(d.header.header_len, 84);
    EXPECT_EQ(d.header.type, type);
    EXPECT_EQ(d.header.flags, p.header.flags);
    EXPECT_EQ(d.header.session_id, p.header.session_id);
    EXPECT_EQ(d.header.agent_id, p.header.agent_id);
    EXPECT_EQ(d.header.stream_id, p.header.stream_id);
    EXPECT_EQ(d.header.seq, p.header.seq);
    EXPECT_EQ(d.header.send_mono_ns, p.header.send_mono_ns);
    EXPECT_EQ(d.header.send_unix_ns, p.header.send_unix_ns);
    EXPECT_EQ(d.header.payload_len, size);
    EXPECT_EQ(d.header.header_crc, be(b, 60, 4));
    EXPECT_EQ(d.header.payload_crc, be(b, 64, 4));
    EXPECT_EQ(d.header.reserved_tail, p.header.reserved_tail);
    EXPECT_EQ(d.payload, p.payload);
    EXPECT_TRUE(d.validate_crc());
    // encode recomputes both CRCs, so byte equality shows that decode kept the flags, the tail and
    // the payload exactly.
    EXPECT_EQ(d.encode(), b);  // re-sent unchanged, reserved tail included
    size = size * 3 + 5;
  }
}

TEST(ProbePacket, DecodeRefusalsLeaveOutputUntouched) {
  // 84 header bytes plus 16 payload bytes give 100 bytes.
  const Bytes good = make_packet(vt::MessageType::StreamProbe, 16).encode();
  struct Case {
    const char* name;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"83 bytes", Bytes(good.begin(), good.begin() + 83)});
  cases.push_back({"empty", Bytes()});
  {
    Bytes b = good;
    b[3] = '2';
    // The header CRC is recomputed after the edit so that only the field under test is wrong;
    // otherwise the CRC check alone would cause the refusal.
    fix_header_crc(b);
    cases.push_back({"magic", b});
  }
  {
    Bytes b = good;
    b[4] = 2;
    fix_header_crc(b);
    cases.push_back({"version", b});
  }
  {
    Bytes b = good;
    b[5] = 100;
    fix_header_crc(b);
    cases.push_back({"header length", b});
  }
  // 99 bytes where the header promises 100.
  cases.push_back({"truncated payload", Bytes(good.begin(), good.end() - 1)});
  {
    Bytes b = good;
    // 84 + 17 = 101 bytes would be needed, but only 100 are present.
    put_be(b, 56, 17, 2);  // claims one byte more than is there, header CRC made right
    fix_header_crc(b);
    cases.push_back({"payload length beyond datagram", b});
  }
  {
    Bytes b = good;
    // Byte 62 lies inside the header CRC field (60..63), so the stored CRC no longer matches.
    b[62] ^= 0x01;
    cases.push_back({"header CRC", b});
  }
  {
    Bytes b = good;
    // Byte 24 is the first agent id byte; the CRC is left stale, so only the header CRC can catch
    // it.
    b[24] ^= 0x80;
    cases.push_back({"header byte", b});
  }
  {
    Bytes b = good;
    // Byte 89 is payload byte 5, which only the payload CRC covers.
    b[84 + 5] ^= 0x10;
    cases.push_back({"payload byte", b});
  }
  {
    Bytes b = good;
    // Byte 65 sits in the payload CRC field; with the header CRC recomputed, only the payload CRC
    // comparison fails.
    b[65] ^= 0x01;
    fix_header_crc(b);
    cases.push_back({"payload CRC field", b});
  }
  for (const auto& c : cases) {
    vt::ProbePacket out = sentinel();
    EXPECT_FALSE(vt::ProbePacket::decode(c.bytes.data(), c.bytes.size(), &out)) << c.name;
    EXPECT_TRUE(same(out, sentinel())) << c.name;
  }
  vt::ProbePacket out = sentinel();
  // A null buffer with a nonzero size is refused, and a null output pointer is refused as well.
  EXPECT_FALSE(vt::ProbePacket::decode(nullptr, good.size(), &out));
  EXPECT_TRUE(same(out, sentinel()));
  EXPECT_FALSE(vt::ProbePacket::decode(good.data(), good.size(), nullptr));
}

TEST(ProbePacket, EveryCoveredByteIsCheckedAndTrailingBytesIgnored) {
  // 84 + 20 = 104 covered bytes plus 5 trailing bytes make 109.
  Bytes b = make_packet(vt::MessageType::EchoRequest, 20).encode();
  b.insert(b.end(), {1, 2, 3, 4, 5});
  vt::ProbePacket ref;
  ASSERT_TRUE(vt::ProbePacket::decode(b.data(), b.size(), &ref));
  EXPECT_EQ(ref.payload.size(), 20u);
  for (std::size_t i = 0; i < b.size(); ++i) {
    Bytes m = b;
    m[i] ^= 0x01;
    vt::ProbePacket d;
    // Flipping any byte below 104, the reserved bytes 58..59 included, is refused; flips in the 5
    // trailing bytes are accepted.
    EXPECT_EQ(vt::ProbePacket::decode(m.data(), m.size(), &d), i >= 104) << "byte " << i;
  }
  // Bytes 58..59 are not read, but the header CRC still covers them.
  Bytes m = b;
  m[58] = 0xFF;
  vt::ProbePacket d;
  EXPECT_FALSE(vt::ProbePacket::decode(m.data(), m.size(), &d));
}

TEST(ProbePacket, UnknownTypesDecode) {
  // Type values outside the named ones still decode, and their number is kept as is.
  for (int t : {0, 3, 99, 255}) {
    vt::ProbePacket p = make_packet(static_cast<vt::MessageType>(t), 4);
    const Bytes b = p.encode();
    vt::ProbePacket d;
    ASSERT_TRUE(vt::ProbePacket::decode(b.data(), b.size(), &d)) << t;
    EXPECT_EQ(static_cast<int>(d.header.type), t);
  }
}

TEST(ProbePacket, ValidateCrc) {
  const Bytes b = make_packet(vt::MessageType::EchoReply, 12).encode();
  vt::ProbePacket d;
  ASSERT_TRUE(vt::ProbePacket::decode(b.data(), b.size(), &d));
  EXPECT_TRUE(d.validate_crc());

  vt::ProbePacket changed = d;
  // Changing seq after decode makes the stored header CRC stale.
  changed.header.seq += 1;
  EXPECT_FALSE(changed.validate_crc());
  changed = d;
  changed.payload[0] ^= 1;
  EXPECT_FALSE(changed.validate_crc());
  changed = d;
  changed.payload.push_back(0);  // stored payload_len no longer matches the real length
  EXPECT_FALSE(changed.validate_crc());
  changed = d;
  changed.header.magic = 0;  // fields encode does not consult do not matter
  // 12 equals the real payload size, so the length check passes even though magic is 0.
  changed.header.payload_len = 12;
  EXPECT_TRUE(changed.validate_crc());

  vt::ProbePacket huge;
  // 65536 bytes cannot be expressed in the 2-byte length field, whose largest value is 65535.
  huge.payload.assign(65536, 0);
  EXPECT_FALSE(huge.validate_crc());
  vt::ProbePacket fresh = make_packet(vt::MessageType::Hello, 0);
  EXPECT_FALSE(fresh.validate_crc());  // CRCs never computed
}

TEST(ProbePacket, ReflectorDwell) {
  vt::ProbePacket p = make_packet(vt::MessageType::EchoReply, 8);
  // The dwell is written as 8 big-endian bytes over the start of the payload and flag bit 0 is
  // set, so 0x0102030405060708 becomes bytes 1..8.
  vt::stamp_reflector_dwell(p, 0x0102030405060708ull);
  EXPECT_EQ(p.header.flags & 1, 1);
  EXPECT_EQ(p.payload, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(vt::reflector_dwell_ns(p), 0x0102030405060708ull);

  // Survives the wire, with CRCs computed over the stamped payload.
  const Bytes b = p.encode();
  vt::ProbePacket d;
  ASSERT_TRUE(vt::ProbePacket::decode(b.data(), b.size(), &d));
  EXPECT_EQ(vt::reflector_dwell_ns(d), 0x0102030405060708ull);

  // Seven bytes cannot hold the 8-byte dwell, so stamping leaves the packet unchanged.
  vt::ProbePacket short7 = make_packet(vt::MessageType::EchoReply, 7);
  const vt::ProbePacket before = short7;
  vt::stamp_reflector_dwell(short7, 99);
  EXPECT_TRUE(same(short7, before));
  EXPECT_EQ(short7.header.flags & 1, 0);
  EXPECT_EQ(vt::reflector_dwell_ns(short7), 0u);

  vt::ProbePacket flagged4 = make_packet(vt::MessageType::EchoReply, 4);
  flagged4.header.flags = 1;
  // A reading needs both the flag and at least 8 payload bytes; this case and unflagged8 each lack
  // one of them and read 0.
  EXPECT_EQ(vt::reflector_dwell_ns(flagged4), 0u);

  vt::ProbePacket unflagged8 = make_packet(vt::MessageType::EchoReply, 8);
  EXPECT_EQ(vt::reflector_dwell_ns(unflagged8), 0u);

  EXPECT_EQ(vt::network_rtt_ns(7, 5), 2u);
  // A reflector dwell larger than the total clamps to 0 rather than wrapping around.
  EXPECT_EQ(vt::network_rtt_ns(5, 7), 0u);
  EXPECT_EQ(vt::network_rtt_ns(5, 5), 0u);
  EXPECT_EQ(vt::network_rtt_ns(UINT64_MAX, 0), UINT64_MAX);
}

TEST(ProbePacket, SessionIdText) {
  vt::SessionId id{};
  for (std::uint8_t i = 0; i < 16; ++i) id[i] = i;
  // The text is lowercase hex with two digits per byte, leading zeros kept.
  EXPECT_EQ(vt::session_id_hex(id), "000102030405060708090a0b0c0d0e0f");
  id.fill(255);
  EXPECT_EQ(vt::session_id_hex(id), std::string(32, 'f'));
  id.fill(0);
  id[15] = 0xA0;
  EXPECT_EQ(vt::session_id_hex(id), "000000000000000000000000000000a0");

  // Fresh ids differ from one another.
  std::set<vt::SessionId> ids;
  // The set keeps only distinct values, so a size of 8 means no two ids repeated.
  for (int i = 0; i < 8; ++i) ids.insert(vt::random_session_id());
  EXPECT_EQ(ids.size(), 8u);
}

// Random and mutated datagrams: decode never crashes, never reads past the datagram, and accepts
// a datagram only when the header and payload it covers are exactly what a sender encoded.
TEST(ProbePacket, FuzzDecode) {
  std::mt19937_64 rng(0x5EED5EEDull);
  // Returns a value in [0, n), so n must be nonzero.
  auto rnd = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };

  for (int i = 0; i < 2000; ++i) {
    // Sizes run from 0 to 299 bytes.
    Bytes b(rnd(300));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // Half of the buffers with at least 6 bytes get a valid magic, version and header length, so
    // decode gets past those checks to the length and CRC checks.
    if (b.size() >= 6 && rnd(2) == 0) {
      std::memcpy(b.data(), "VTP1", 4);
      b[4] = 1;
      b[5] = 84;
    }
    vt::ProbePacket out = sentinel();
    const bool ok = vt::ProbePacket::decode(b.data(), b.size(), &out);
    if (ok) {
      // Any accepted buffer must hold its header plus the stated payload, and its header CRC must
      // match the reference.
      ASSERT_GE(b.size(), 84 + be(b, 56, 2));
      Bytes head(b.begin(), b.begin() + 84);
      put_be(head, 60, 0, 4);
      EXPECT_EQ(crc32_bitwise(head.data(), 84), be(b, 60, 4));
    } else {
      EXPECT_TRUE(same(out, sentinel()));
    }
  }

  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    // Random type 0..255, payload of 0..199 bytes and a random seq.
    vt::ProbePacket p = make_packet(static_cast<vt::MessageType>(rng() & 0xFF), rnd(200), rng());
    p.header.flags = static_cast<std::uint8_t>(rng());
    for (auto& x : p.header.session_id) x = static_cast<std::uint8_t>(rng());
    for (auto& x : p.payload) x = static_cast<std::uint8_t>(rng());
    const Bytes original = p.encode();
    // covered is 84 plus the payload size, i.e. everything the CRCs protect.
    const std::size_t covered = original.size();
    Bytes b = original;
    const int mutations = 1 + static_cast<int>(rnd(3));
    for (int m = 0; m < mutations; ++m) {
      // Cases 0 and 1 flip bits, so about half of the mutations are flips; case 2 truncates to a
      // random length, and the default appends 1..8 bytes.
      switch (rnd(4)) {
        case 0:
        case 1:
          // XOR with a value from 1 to 255 always changes the byte.
          if (!b.empty()) b[rnd(b.size())] ^= static_cast<std::uint8_t>(1 + rnd(255));
          break;
        case 2:
          b.resize(rnd(b.size() + 1));
          break;
        default:
          for (std::size_t k = rnd(8) + 1; k > 0; --k) b.push_back(static_cast<std::uint8_t>(rng()));
          break;
      }
    }
    // The datagram is intact only if every covered byte survives unchanged; bytes after them may
    // differ or be added.
    const bool intact = b.size() >= covered && std::equal(original.begin(), original.end(), b.begin());
    const Bytes exact(b.begin(), b.end());  // no spare capacity: ASan sees any read past the end
    vt::ProbePacket out = sentinel();
    const bool ok = vt::ProbePacket::decode(exact.data(), exact.size(), &out);
    // decode must accept exactly the intact cases, no more and no fewer.
    ASSERT_EQ(ok, intact) << "case " << i;
    if (ok) {
      ++accepted;
      EXPECT_EQ(out.header.seq, p.header.seq);
      EXPECT_EQ(out.payload, p.payload);
      // Re-encoding reproduces the covered bytes and drops any trailing ones.
      EXPECT_EQ(out.encode(), original);
    } else {
      EXPECT_TRUE(same(out, sentinel()));
    }
  }
  EXPECT_GT(accepted, 0);  // the trailing-bytes mutations keep some datagrams intact
}

}  // namespace
