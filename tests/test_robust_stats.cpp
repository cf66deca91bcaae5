// Robust statistics of host samples against hand values and the deviation of
// the normal noise they are drawn from.
#include "robust_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace {

TEST(RobustStats, MedianAndAbsoluteDeviationOfSmallSamples) {
    std::vector<float> odd = {5, -1, 3, 9, 2};
    EXPECT_EQ(median_in_place(odd), 3.0f);
    std::vector<double> even = {4, 1, 3, 2};  // the upper of the two middle values
    EXPECT_EQ(median_in_place(even), 3.0);
    // About the median 3: deviations 2, 4, 0, 6, 1, whose median is 2.
    std::vector<float> f = {5, -1, 3, 9, 2};
    EXPECT_EQ(median_absolute_deviation(f), 2.0f);
    std::vector<double> d = {5, -1, 3, 9, 2};
    EXPECT_EQ(median_absolute_deviation(d), 2.0);
    std::vector<float> g = {5, -1, 3, 9, 2};
    EXPECT_FLOAT_EQ(mad_deviation(g), (float)(2.0 * kMadToDeviation));
    std::vector<float> none;
    EXPECT_EQ(mad_deviation(none), 0.0f);
    EXPECT_EQ(cpu_robust_deviation(none), 0.0f);
}

TEST(RobustStats, RobustDeviationIsThatOfTheBulk) {
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(3.0f, 2.0f);
    struct Case {
        const char* what;
        std::function<float(int)> value;
        float deviation, tolerance;
    } cases[] = {
        {"normal", [&](int) { return normal(rng); }, 2.0f, 0.05f},
        {"a tenth far out", [&](int i) { return i % 10 == 0 ? 1e4f : normal(rng); }, 2.0f, 0.3f},
        // More than half one value: the median absolute deviation is 0, the root
        // mean square about the median stands.
        {"mostly zero", [&](int i) { return i % 4 == 0 ? 4.0f : 0.0f; }, 2.0f, 1e-3f},
    };
    for (const Case& c : cases) {
        std::vector<float> v(20000);
        for (int i = 0; i < (int)v.size(); ++i) v[(size_t)i] = c.value(i);
        EXPECT_NEAR(cpu_robust_deviation(v), c.deviation, c.tolerance) << c.what;
    }
}

}  // namespace
