#pragma once

#include <algorithm>
#include <vector>

// The middle of a benchmark's rounds (the upper of the two middle ones when their number is even).
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
