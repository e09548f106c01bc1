#pragma once

#include <cstdint>
#include <vector>

namespace vt {

// q-quantile by linear interpolation between neighbouring order statistics; 0 for an empty list.
// Sorts its own copy: the caller's list is never reordered.
double quantile(std::vector<double> samples, double q);

// Arithmetic mean (elements added in list order); 0 for an empty list.
double mean(const std::vector<double>& samples);

// Largest element; 0 for an empty list.
double max_or_zero(const std::vector<double>& samples);

// Whether a q-quantile of `count` samples is trusted: (1 - q) * count >= 10.
bool quantile_reliable(std::uint64_t count, double q);

}  // namespace vt
