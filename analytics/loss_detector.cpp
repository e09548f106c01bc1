#include "analytics/loss_detector.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "analytics/bitmap_codec.hpp"
#include "analytics/saturating.hpp"

namespace vt {
namespace {

// The analysed range lo..hi gets one bit per number while the arrivals are sorted out, and every
// missing number is listed. Both are bounded the way a sequence bitset bounds its bitmap: the
// range may hold at most max(16 x arrivals, 67108864) numbers. Anything larger (a corrupt number
// near 2^64, a huge expected count) is refused before any of it is allocated.
void require_admitted_range(std::uint64_t lo, std::uint64_t hi, std::uint64_t arrivals) {
  const std::uint64_t size = hi - lo + 1;  // 0 for the whole 64-bit range: never admitted
  if (!bitmap_seq_admitted(size, arrivals)) {
    throw std::length_error("loss analysis: sequence range " + std::to_string(lo) + ".." +
                            std::to_string(hi) + " is too large for " + std::to_string(arrivals) +
                            " arrivals");
  }
}

LossAnalysis analyze_impl(const std::vector<std::uint64_t>& seqs, std::uint64_t expected,
                          bool use_expected) {
  LossAnalysis a;
  a.received = seqs.size();

  if (seqs.empty()) {
    if (use_expected && expected != 0) {
      require_admitted_range(1, expected, 0);
      a.expected = expected;
      a.lost = expected;
      a.lost_seqs.reserve(expected);
      for (std::uint64_t i = 0; i < expected; ++i) a.lost_seqs.push_back(i + 1);
      a.burst_lengths.push_back(saturate32(expected));
      a.burst_count = 1;
      a.max_burst = saturate32(expected);
      a.loss_rate = 1.0;
    }
    return a;
  }

  // Range: smallest to largest arrival, or 1 to max(largest, expected).
  const auto [min_it, max_it] = std::minmax_element(seqs.begin(), seqs.end());
  std::uint64_t lo = *min_it;
  std::uint64_t hi = *max_it;
  if (use_expected && expected != 0) {
    lo = 1;
    hi = std::max(hi, expected);
  }
  require_admitted_range(lo, hi, seqs.size());
  a.expected = hi - lo + 1;

  // Arrival pass. Every arrival lies in lo..hi except 0 when an expected count moved lo to 1.
  std::vector<std::uint64_t> seen((a.expected + 63) / 64, 0);
  bool seen_zero = false;
  std::uint64_t distinct_in_range = 0;
  bool have_highest = false;
  std::uint64_t highest = 0;
  for (const std::uint64_t s : seqs) {
    const bool in_range = s >= lo;
    const std::uint64_t off = s - lo;
    const std::uint64_t bit = std::uint64_t{1} << (off % 64);
    const bool dup = in_range ? (seen[off / 64] & bit) != 0 : seen_zero;
    if (dup) {
      a.duplicate_seqs.push_back(s);
      continue;
    }
    if (have_highest && s < highest) {
      a.reordered_seqs.push_back(s);
      a.max_reorder_depth = std::max(a.max_reorder_depth, static_cast<std::uint32_t>(highest - s));
    }
    if (in_range) {
      seen[off / 64] |= bit;
      ++distinct_in_range;
    } else {
      seen_zero = true;
    }
    highest = have_highest ? std::max(highest, s) : s;
    have_highest = true;
  }

  // Range walk: the missing numbers, ascending, and their runs.
  a.lost_seqs.reserve(a.expected - distinct_in_range);
  std::uint64_t run = 0;
  std::uint64_t prev_lost = 0;
  auto close_run = [&]() {
    if (run == 0) return;
    a.burst_lengths.push_back(saturate32(run));
    a.max_burst = std::max(a.max_burst, saturate32(run));
    run = 0;
  };
  for (std::size_t w = 0; w < seen.size(); ++w) {
    std::uint64_t missing = ~seen[w];
    const std::uint64_t tail = a.expected - std::uint64_t{w} * 64;  // numbers left from this word
    if (tail < 64) missing &= (std::uint64_t{1} << tail) - 1;
    while (missing != 0) {
      const std::uint64_t off = std::uint64_t{w} * 64 + __builtin_ctzll(missing);
      missing &= missing - 1;
      if (run == 0 || off != prev_lost + 1) {
        close_run();
      }
      ++run;
      prev_lost = off;
      a.lost_seqs.push_back(lo + off);
    }
  }
  close_run();

  a.lost = a.lost_seqs.size();
  a.burst_count = saturate32(a.burst_lengths.size());
  a.duplicate_count = saturate32(a.duplicate_seqs.size());
  a.reorder_count = saturate32(a.reordered_seqs.size());
  if (a.expected != 0) a.loss_rate = static_cast<double>(a.lost) / static_cast<double>(a.expected);
  if (a.received != 0) {
    a.duplicate_rate = static_cast<double>(a.duplicate_count) / static_cast<double>(a.received);
    a.reorder_rate = static_cast<double>(a.reorder_count) / static_cast<double>(a.received);
  }
  return a;
}

}  // namespace

LossAnalysis LossDetector::analyze(const std::vector<std::uint64_t>& seqs) {
  return analyze_impl(seqs, 0, false);
}

LossAnalysis LossDetector::analyze(const std::vector<std::uint64_t>& seqs, std::uint64_t expected) {
  return analyze_impl(seqs, expected, true);
}

std::vector<bool> loss_trace(const SeqBitset& received, std::uint64_t expected) {
  // The trace is as large as a bitmap of 1..expected; bound it as the set bounds its own.
  if (expected != 0 && !bitmap_seq_admitted(expected, received.count)) {
    throw std::length_error("loss trace: expected count " + std::to_string(expected) +
                            " is too large for " + std::to_string(received.count) +
                            " received numbers");
  }
  std::vector<bool> trace(static_cast<std::size_t>(expected));
  for (std::uint64_t i = 0; i < expected; ++i) trace[i] = !received.test(i + 1);
  return trace;
}

std::vector<bool> loss_trace(const std::vector<std::uint64_t>& seqs, std::uint64_t expected) {
  SeqBitset received;
  for (const std::uint64_t s : seqs) received.set(s);
  return loss_trace(received, expected);
}

}  // namespace vt
