#pragma once

#include <cstdint>
#include <vector>

namespace vt {

struct SeqBitset;

// Sequence-gap analysis of one probe stream.
struct LossAnalysis {
  std::vector<std::uint64_t> lost_seqs;       // numbers of the range that never arrived, ascending
  std::vector<std::uint64_t> duplicate_seqs;  // every repeated arrival, in arrival order
  std::vector<std::uint64_t> reordered_seqs;  // first arrivals below the highest seen before them
  std::vector<std::uint32_t> burst_lengths;   // runs of consecutive lost numbers, ascending start
  std::uint64_t expected = 0;                 // size of the analysed range
  std::uint64_t received = 0;                 // arrivals, duplicates and out-of-range included
  std::uint64_t lost = 0;                     // lost_seqs.size()
  std::uint32_t burst_count = 0;              // burst_lengths.size()
  std::uint32_t max_burst = 0;                // longest run of lost numbers
  std::uint32_t duplicate_count = 0;          // duplicate_seqs.size()
  std::uint32_t reorder_count = 0;            // reordered_seqs.size()
  std::uint32_t max_reorder_depth = 0;        // largest (highest seen - number), modulo 2^32
  double loss_rate = 0.0;                     // lost / expected
  double duplicate_rate = 0.0;                // duplicate_count / received
  double reorder_rate = 0.0;                  // reorder_count / received
};

// Analyses arrivals (in arrival order). Both forms throw std::length_error, before allocating
// anything in proportion to it, when the analysed range is larger than a sequence bitset of that
// many arrivals would admit (max(16 x arrivals, 67108864) numbers): a corrupt number near 2^64
// or a huge expected count then fails at once instead of exhausting memory.
class LossDetector {
 public:
  // Range: smallest to largest arrival.
  static LossAnalysis analyze(const std::vector<std::uint64_t>& seqs);
  // Range: 1 to max(expected, largest arrival); expected 0 behaves as the form above.
  static LossAnalysis analyze(const std::vector<std::uint64_t>& seqs, std::uint64_t expected);
};

// One flag per number 1..expected, true when the number is not in `received`. Throws
// std::length_error when expected exceeds what the set admits for its member count
// (max(16 x count, 67108864)): the trace is as large as a bitmap of that range.
std::vector<bool> loss_trace(const SeqBitset& received, std::uint64_t expected);

// The same trace from a list of received numbers, gathered in a SeqBitset without byte cap
// (0 and numbers beyond its admission limit are ignored).
std::vector<bool> loss_trace(const std::vector<std::uint64_t>& seqs, std::uint64_t expected);

}  // namespace vt
