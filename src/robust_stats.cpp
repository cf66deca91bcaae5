// Computes medians, median absolute deviations and a spread estimate from float or double samples,
// all by partial selection that reorders the caller's vector; the deviation functions also
// overwrite it with each sample's distance from the median.
#define VORN_UNIT "src/robust_stats"
// Robust statistics of host samples.
#include "robust_stats.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

// For an even count it returns the upper of the two middle values: {4,1,3,2} selects index 2 of
// the sorted order, 3. An empty vector must not reach it.
template <class T>
T upper_median(std::vector<T>& v) {
    std::nth_element(v.begin(), v.begin() + (std::ptrdiff_t)(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// {1,2,3,10} has centre 3 and distances {2,1,0,7}, whose upper median is 2.
template <class T>
T absolute_deviation_median(std::vector<T>& v) {
    const T centre = upper_median(v);
    for (T& x : v) x = std::fabs(x - centre);
    return upper_median(v);
}

}  // namespace

float median_in_place(std::vector<float>& v) { return upper_median(v); }
double median_in_place(std::vector<double>& v) { return upper_median(v); }
float median_absolute_deviation(std::vector<float>& v) { return absolute_deviation_median(v); }
double median_absolute_deviation(std::vector<double>& v) { return absolute_deviation_median(v); }

float mad_deviation(std::vector<float>& v) {
    return v.empty() ? 0.0f : (float)(kMadToDeviation * median_absolute_deviation(v));
}

float cpu_robust_deviation(std::vector<float>& v) {
    if (v.empty()) return 0.0f;
    const float centre = median_in_place(v);
    double sum2 = 0.0;
    for (const float x : v) sum2 += (double)(x - centre) * (x - centre);
    const float mad = mad_deviation(v);
    // sum2 is taken before mad_deviation overwrites v with distances; the root mean square about
    // the median is used only when the MAD is zero, as when more than half the samples equal the
    // median.
    return mad > 0.0f ? mad : (float)std::sqrt(sum2 / (double)v.size());
}
