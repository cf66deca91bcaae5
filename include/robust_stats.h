// Robust statistics of host samples: the median and the deviation read from
// the median absolute deviation, which a minority of pixels far out (hot
// pixels, contamination, an edge) does not widen. Written once here for the
// estimator's mend and the picker.
#pragma once

#include <vector>

// The deviation of a normal distribution over its median absolute deviation,
// 1 / Phi^-1(3/4).
constexpr double kMadToDeviation = 1.482602218505602;

// The upper median (element size/2 in order) of a non-empty sample; the
// sample is reordered.
float median_in_place(std::vector<float>& v);
double median_in_place(std::vector<double>& v);

// The median absolute deviation about the median of a non-empty sample; the
// sample is replaced by its absolute deviations from the median.
float median_absolute_deviation(std::vector<float>& v);
double median_absolute_deviation(std::vector<double>& v);

// kMadToDeviation times the median absolute deviation: the deviation of the
// normal noise under the sample (0 for an empty one). The sample is replaced
// as above.
float mad_deviation(std::vector<float>& v);

// As mad_deviation, but where more than half the sample is one value (the
// median absolute deviation is 0) the root mean square about the median.
float cpu_robust_deviation(std::vector<float>& v);
