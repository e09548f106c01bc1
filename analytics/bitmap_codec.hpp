#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vt {

// A set of sequence numbers counted from 1, kept as a bitmap: number s is bit (s - 1) % 8
// (least significant first) of byte (s - 1) / 8. Number 0 is never a member.
// A default-made set is empty, without byte cap and not capped.
struct SeqBitset {
  std::vector<std::uint8_t> bytes;  // grows only up to the byte of the highest number added
  std::uint64_t count = 0;          // members
  std::uint64_t max_seq = 0;        // highest member, 0 when empty
  std::uint64_t max_bytes = 0;      // byte cap of the bitmap, 0 for none
  bool capped = false;              // a number was refused because of the byte cap

  bool test(std::uint64_t seq) const;
  // Adds seq when the admission rule accepts it and the byte cap leaves room; else ignores it
  // (setting `capped` when the cap was the reason).
  void set(std::uint64_t seq);
  // Empties the set; the byte cap stays.
  void clear();
  // Base64 of the bitmap bytes, trailing zero bytes included; empty text for no bytes.
  std::string to_base64() const;
  // Set decoded from its text form: count and highest member recomputed, no cap, not capped.
  static SeqBitset from_base64(const std::string& text);
  // Members, ascending.
  std::vector<std::uint64_t> to_seqs() const;
};

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(const std::vector<std::uint8_t>& bytes);
// Tolerant base64: characters outside the alphabet ("=", whitespace, ...) are skipped wherever
// they stand and the bits of an incomplete last group are dropped. Never fails.
std::vector<std::uint8_t> base64_decode(const std::string& text);

// Whether a set of `members` members admits `seq`: seq != 0 and seq <= max(16 * members, 2^26),
// 16 * members taken modulo 2^64. Keeps one stray huge number from inflating a bitmap.
bool bitmap_seq_admitted(std::uint64_t seq, std::uint64_t members);

// Text form of the set of the admitted numbers of `seqs` (limit from the list length), or the
// empty text when none is admitted.
std::string pack_seqs_bitmap(const std::vector<std::uint64_t>& seqs);
// Members of a text form, ascending.
std::vector<std::uint64_t> unpack_seqs_bitmap(const std::string& text);

}  // namespace vt
