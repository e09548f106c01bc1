/*
 * Converts sets of sequence numbers to and from base64 text of a bitmap. SeqBitset grows its bytes
 * only when a new number lands past the end. Both single adds and whole-list packing admit numbers
 * up to max(16 * members, 2^26), so one stray large number cannot inflate the bitmap. Decoding
 * skips characters it does not know, and from_base64 rebuilds count and max_seq from the decoded
 * bytes.
 */
#include "analytics/bitmap_codec.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace vt {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint64_t kFreeAdmission = 67108864;  // 2^26: an 8 MiB bitmap

// 6-bit value of each byte, -1 for bytes outside the alphabet.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  // Every byte starts at -1, so base64_decode skips any character that the alphabet loop below
  // does not overwrite.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr std::array<std::int8_t, 256> kDecode = make_decode_table();

// Appends the members held by `bytes` in ascending order.
void append_members(const std::vector<std::uint8_t>& bytes, std::vector<std::uint64_t>& out) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned byte = bytes[i];
    if (byte == 0) continue;
    for (unsigned b = 0; b < 8; ++b) {
      // Bit b of byte i is number 8*i + b + 1. For example, byte 1 holding 0x05 (bits 0 and 2)
      // gives 10 and 12.
      if (byte & (1u << b)) out.push_back(8 * static_cast<std::uint64_t>(i) + b + 1);
    }
  }
}

}  // namespace

bool bitmap_seq_admitted(std::uint64_t seq, std::uint64_t members) {
  // Example: 5,000,000 members raise the limit to 80,000,000, above 2^26 = 67,108,864. With 1,000
  // members the limit stays 2^26.
  const std::uint64_t limit = std::max<std::uint64_t>(16 * members, kFreeAdmission);
  return seq != 0 && seq <= limit;
}

bool SeqBitset::test(std::uint64_t seq) const {
  if (seq == 0) return false;
  const std::uint64_t i = (seq - 1) / 8;
  if (i >= bytes.size()) return false;
  return (bytes[i] >> ((seq - 1) % 8)) & 1u;
}

void SeqBitset::set(std::uint64_t seq) {
  // Admission uses the count before this number is added.
  if (!bitmap_seq_admitted(seq, count)) return;
  const std::uint64_t i = (seq - 1) / 8;
  if (i >= bytes.size()) {
    // The cap is checked before the vector grows, so a refused number leaves the bytes unchanged
    // and only sets capped.
    if (max_bytes != 0 && i + 1 > max_bytes) {
      capped = true;
      return;
    }
    bytes.resize(i + 1, 0);
  }
  const auto bit = static_cast<std::uint8_t>(1u << ((seq - 1) % 8));
  // A number already present changes neither count nor max_seq.
  if (bytes[i] & bit) return;
  bytes[i] |= bit;
  ++count;
  max_seq = std::max(max_seq, seq);
}

void SeqBitset::clear() {
  bytes.clear();
  count = 0;
  max_seq = 0;
  capped = false;
}

std::string SeqBitset::to_base64() const { return base64_encode(bytes); }

SeqBitset SeqBitset::from_base64(const std::string& text) {
  SeqBitset set;
  set.bytes = base64_decode(text);
  for (std::size_t i = 0; i < set.bytes.size(); ++i) {
    const unsigned byte = set.bytes[i];
    if (byte == 0) continue;
    set.count += static_cast<std::uint64_t>(std::popcount(byte));
    // Bytes are scanned in ascending order, so the last nonzero byte sets max_seq. For example,
    // byte 2 holding 0x10 has bit_width 5, giving 16 + 5 = 21.
    set.max_seq = 8 * static_cast<std::uint64_t>(i) + static_cast<std::uint64_t>(std::bit_width(byte));
  }
  return set;
}

std::vector<std::uint64_t> SeqBitset::to_seqs() const {
  std::vector<std::uint64_t> out;
  append_members(bytes, out);
  return out;
}

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // Each started group of 3 bytes becomes 4 characters, padding included.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::vector<std::uint8_t> base64_decode(const std::string& text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int pending = 0;
  for (const char c : text) {
    const int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFu;  // never more than 12 bits pending
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      // The top 8 of the pending bits form the byte; the rest stay in acc for the next character.
      // Fewer than 8 bits left at the end are dropped.
      out.push_back(static_cast<std::uint8_t>(acc >> pending));
    }
  }
  return out;
}

std::string pack_seqs_bitmap(const std::vector<std::uint64_t>& seqs) {
  // The limit grows with the list length, and repeated entries count toward that length.
  const std::uint64_t limit =
      std::max<std::uint64_t>(16 * static_cast<std::uint64_t>(seqs.size()), kFreeAdmission);
  std::uint64_t highest = 0;
  for (const std::uint64_t s : seqs) {
    if (s >= 1 && s <= limit) highest = std::max(highest, s);
  }
  if (highest == 0) return {};
  // The bitmap ends at the byte of the highest admitted number; numbers above the limit are
  // skipped in both loops.
  std::vector<std::uint8_t> bytes((highest - 1) / 8 + 1, 0);
  for (const std::uint64_t s : seqs) {
    if (s >= 1 && s <= limit) bytes[(s - 1) / 8] |= static_cast<std::uint8_t>(1u << ((s - 1) % 8));
  }
  return base64_encode(bytes);
}

std::vector<std::uint64_t> unpack_seqs_bitmap(const std::string& text) {
  std::vector<std::uint64_t> out;
  append_members(base64_decode(text), out);
  return out;
}

}  // namespace vt
