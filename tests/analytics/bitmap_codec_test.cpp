/*
 * Tests base64 coding and a bitset of sequence numbers that packs to base64 text. Bit (seq - 1)
 * mod 8 of byte (seq - 1) / 8 holds seq, so 1, 3 and 9 give bytes 0x05 and 0x01, and seq 0 is
 * never stored. Next to its bytes the set keeps a member count and its highest member. It refuses
 * numbers by an admission rule tied to that count and stops growing at an optional byte cap, which
 * sets capped. pack_seqs_bitmap and unpack_seqs_bitmap go straight between number lists and that
 * text.
 */
#include "analytics/bitmap_codec.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Seqs = std::vector<std::uint64_t>;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, EncodesLikeRfc4648AndRoundTrips) {
  struct Case {
    std::string plain;
    std::string text;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"},
                        Case{"\xff\xfe\xfd", "//79"}, Case{std::string("\0\0\0\0", 4), "AAAAAA=="}}) {
    EXPECT_EQ(vt::base64_encode(bytes_of(c.plain)), c.text) << c.text;
    EXPECT_EQ(vt::base64_decode(c.text), bytes_of(c.plain)) << c.text;
  }
  // Every byte value at every position of a group survives the round trip.
  for (std::size_t len = 0; len <= 258; ++len) {
    Bytes in(len);
    for (std::size_t i = 0; i < len; ++i) in[i] = static_cast<std::uint8_t>(i * 7 + len);
    const std::string text = vt::base64_encode(in);
    // Four characters for each started group of three bytes, padding included: 4 bytes give (4 +
    // 2) / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
    EXPECT_EQ(vt::base64_decode(text), in) << len;
  }
}

TEST(Base64, DecodingSkipsForeignCharactersAndDropsIncompleteBits) {
  struct Case {
    std::string text;
    Bytes bytes;
  };
  // Decoding skips every character outside the alphabet, '=' and whitespace included, and drops
  // bits left short of a byte: one character holds 6 bits, so "Q" yields nothing and "QQ" yields
  // one byte.
  for (const Case& c : {Case{"QQ==QQ==", {0x41, 0x04, 0x10}},  // goes on after padding, like "QQQQ"
                        Case{"QQQQ", {0x41, 0x04, 0x10}},
                        Case{"QQ", {0x41}},
                        Case{"Q", {}},
                        Case{"====", {}},
                        Case{" Zm9v\r\nYmFy\t", bytes_of("foobar")},
                        Case{"Z-m_9.v", bytes_of("foo")},
                        Case{"\xc3\xa9Zg\x80==\xff", bytes_of("f")}}) {
    EXPECT_EQ(vt::base64_decode(c.text), c.bytes) << c.text;
  }
}

TEST(SeqBitset, SmallSetAndItsTextForm) {
  vt::SeqBitset s;
  for (std::uint64_t seq : {9, 3, 1, 3, 0}) s.set(seq);
  EXPECT_EQ(s.bytes, (Bytes{0x05, 0x01}));
  EXPECT_EQ(s.count, 3u);  // repeat and 0 ignored
  EXPECT_EQ(s.max_seq, 9u);
  EXPECT_FALSE(s.capped);
  EXPECT_EQ(s.to_base64(), "BQE=");
  EXPECT_EQ(s.to_seqs(), (Seqs{1, 3, 9}));
  for (std::uint64_t seq = 0; seq <= 20; ++seq) {
    EXPECT_EQ(s.test(seq), seq == 1 || seq == 3 || seq == 9) << seq;
  }
  EXPECT_FALSE(s.test(kMax64));

  const vt::SeqBitset back = vt::SeqBitset::from_base64("BQE=");
  EXPECT_EQ(back.bytes, s.bytes);
  EXPECT_EQ(back.count, 3u);
  EXPECT_EQ(back.max_seq, 9u);
  EXPECT_EQ(vt::unpack_seqs_bitmap("BQE="), (Seqs{1, 3, 9}));
  EXPECT_EQ(vt::pack_seqs_bitmap({9, 3, 1, 3}), "BQE=");

  // Trailing zero bytes of a text are kept, so the text survives a round trip.
  const vt::SeqBitset padded = vt::SeqBitset::from_base64("BQEAAA==");
  EXPECT_EQ(padded.bytes.size(), 4u);
  EXPECT_EQ(padded.max_seq, 9u);
  EXPECT_EQ(padded.to_base64(), "BQEAAA==");
  EXPECT_EQ(vt::SeqBitset::from_base64("gA==").max_seq, 8u);  // highest bit of byte 0
}

TEST(SeqBitset, EmptyForms) {
  const vt::SeqBitset fresh;
  EXPECT_TRUE(fresh.bytes.empty());
  EXPECT_EQ(fresh.count, 0u);
  EXPECT_EQ(fresh.max_seq, 0u);
  // A max_bytes of 0 sets no cap, since a fresh set grows to 8388608 bytes in AdmissionRule.
  EXPECT_EQ(fresh.max_bytes, 0u);
  EXPECT_FALSE(fresh.capped);
  EXPECT_EQ(fresh.to_base64(), "");
  EXPECT_TRUE(fresh.to_seqs().empty());
  EXPECT_EQ(vt::pack_seqs_bitmap({}), "");
  EXPECT_EQ(vt::pack_seqs_bitmap({0}), "");
  EXPECT_TRUE(vt::unpack_seqs_bitmap("").empty());
  const vt::SeqBitset decoded = vt::SeqBitset::from_base64("");
  EXPECT_TRUE(decoded.bytes.empty());
  EXPECT_EQ(decoded.count, 0u);
  EXPECT_EQ(decoded.max_seq, 0u);
  // Zero bytes still count toward the length, but they add no members and leave max_seq at 0.
  const vt::SeqBitset zeros = vt::SeqBitset::from_base64("AAAA");
  EXPECT_EQ(zeros.bytes.size(), 3u);
  EXPECT_EQ(zeros.count, 0u);
  EXPECT_EQ(zeros.max_seq, 0u);
}

TEST(SeqBitset, AdmissionRule) {
  struct Case {
    std::uint64_t seq;
    std::uint64_t members;
    bool admitted;
  };
  // The cases fit a rule admitting seq from 1 up to the larger of 2^26 and 16 times the member
  // count: 4194305 members raise the limit to 67108880, while 4194304 members leave it at 2^26.
  for (const Case& c : {Case{0, 0, false}, Case{1, 0, true}, Case{67108864, 0, true},
                        Case{67108865, 0, false}, Case{67108865, 4194304, false},
                        Case{67108880, 4194305, true}, Case{80000000, 5000000, true},
                        Case{80000001, 5000000, false}, Case{kMax64, 0, false},
                        Case{kMax64, kMax64 / 16 + 1, false},   // 16 x members wraps to 0
                        Case{67108864, std::uint64_t{1} << 60, true}, Case{kMax64, kMax64 / 16, false},
                        Case{kMax64 - 15, kMax64 / 16, true}}) {
    EXPECT_EQ(vt::bitmap_seq_admitted(c.seq, c.members), c.admitted) << c.seq << " " << c.members;
  }

  // set applies the rule with its own member count.
  vt::SeqBitset s;
  s.set(67108865);
  s.set(kMax64);
  EXPECT_TRUE(s.bytes.empty());
  EXPECT_EQ(s.count, 0u);
  EXPECT_FALSE(s.capped);  // refused by admission, not by the cap
  s.set(67108864);
  // Admitting 2^26 sizes the bytes to 2^26 / 8 = 8388608, one bit per number up to that member.
  EXPECT_EQ(s.bytes.size(), 8388608u);
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.max_seq, 67108864u);
  EXPECT_TRUE(s.test(67108864));

  vt::SeqBitset many;
  many.count = 5000000;  // stands for a set that already holds that many members
  // With 5000000 members the limit is 16 x 5000000 = 80000000, so 80000001 is refused with nothing
  // allocated and 80000000 takes 10000000 bytes.
  many.set(80000001);
  EXPECT_TRUE(many.bytes.empty());
  many.set(80000000);
  EXPECT_EQ(many.bytes.size(), 10000000u);
  EXPECT_EQ(many.count, 5000001u);

  // pack takes its limit from the list length and never allocates for a refused number.
  EXPECT_EQ(vt::pack_seqs_bitmap({1, 67108865, kMax64}), "AQ==");
  EXPECT_EQ(vt::pack_seqs_bitmap({kMax64}), "");
}

TEST(SeqBitset, ByteCap) {
  vt::SeqBitset s;
  s.max_bytes = 2;
  // Two bytes hold exactly seqs 1 to 16, so none of these reaches the cap.
  for (std::uint64_t seq = 16; seq >= 1; --seq) s.set(seq);
  EXPECT_EQ(s.count, 16u);
  EXPECT_FALSE(s.capped);
  // Seq 17 would need a third byte, so it is dropped, capped turns true, and count and max_seq
  // stay as they were.
  s.set(17);
  EXPECT_TRUE(s.capped);
  EXPECT_EQ(s.count, 16u);
  EXPECT_EQ(s.max_seq, 16u);
  EXPECT_EQ(s.bytes.size(), 2u);
  EXPECT_FALSE(s.test(17));

  // The cap and its flag live only in the object, so a decoded set starts with no limit and
  // uncapped.
  const vt::SeqBitset decoded = vt::SeqBitset::from_base64(s.to_base64());
  EXPECT_EQ(decoded.count, 16u);
  EXPECT_EQ(decoded.max_bytes, 0u);
  EXPECT_FALSE(decoded.capped);

  // clear empties the members and resets the flag but keeps max_bytes, so 20 is capped again while
  // 9 still fits in two bytes.
  s.clear();
  EXPECT_TRUE(s.bytes.empty());
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(s.max_seq, 0u);
  EXPECT_FALSE(s.capped);
  EXPECT_EQ(s.max_bytes, 2u);
  s.set(20);
  EXPECT_TRUE(s.capped);
  s.set(9);
  EXPECT_EQ(s.to_seqs(), (Seqs{9}));

  vt::SeqBitset huge_cap;  // a cap near the top of the type must not overflow the check
  huge_cap.max_bytes = kMax64;
  huge_cap.set(1000);
  EXPECT_EQ(huge_cap.count, 1u);
  EXPECT_FALSE(huge_cap.capped);
}

TEST(SeqBitset, MembersRoundTripThroughText) {
  const Seqs seqs{1, 2, 7, 8, 9, 16, 17, 64, 65, 1000, 4097};
  vt::SeqBitset s;
  for (auto seq : seqs) s.set(seq);
  const std::string text = s.to_base64();
  EXPECT_EQ(vt::pack_seqs_bitmap(seqs), text);
  EXPECT_EQ(vt::unpack_seqs_bitmap(text), seqs);
  const vt::SeqBitset back = vt::SeqBitset::from_base64(text);
  EXPECT_EQ(back.to_seqs(), seqs);
  EXPECT_EQ(back.count, seqs.size());
  EXPECT_EQ(back.max_seq, 4097u);
}

}  // namespace
