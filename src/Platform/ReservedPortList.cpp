/*
 * Set arithmetic on port ranges, and their conversion from and to the kernel's text. The
 * operations may produce inverted pairs such as 8-5, meaning no ports, and rely on merged() to
 * drop them and to restore the sorted, joined form.
 */
#include "Platform/ReservedPortList.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace ReservedPortList {
namespace {

Ranges merged(Ranges ranges) {
    std::erase_if(ranges, [](const auto& range) { return range.first > range.second; });
    std::sort(ranges.begin(), ranges.end());
    Ranges result;
    for (const auto& range : ranges) {
        // Sorting makes the last result the only one a range can touch. The + 1 joins neighbours
        // too: 10-12 and 13-15 become 10-15.
        if (!result.empty() && range.first <= result.back().second + 1) {
            // The next range may lie inside the last: 10-20 followed by 12-15 must stay 10-20.
            result.back().second = std::max(result.back().second, range.second);
        } else {
            result.push_back(range);
        }
    }
    return result;
}

}  // namespace

Ranges parse(const std::string& list) {
    Ranges ranges;
    std::istringstream entries(list);
    std::string entry;
    while (std::getline(entries, entry, ',')) {
        int first = 0;
        int last = 0;
        const int read = std::sscanf(entry.c_str(), "%d-%d", &first, &last);
        // sscanf returns how many numbers it read: two for "5-9", one for "5", which becomes 5-5.
        if (read == 1) last = first;
        if (read >= 1) ranges.emplace_back(first, last);
    }
    return merged(std::move(ranges));
}

std::string format(const Ranges& ranges) {
    std::string list;
    for (const auto& [first, last] : ranges) {
        if (first > last) continue;
        if (!list.empty()) list += ',';
        list += std::to_string(first);
        if (last > first) list += "-" + std::to_string(last);
    }
    return list;
}

Ranges common(const Ranges& some, const Ranges& others) {
    Ranges inside;
    for (const auto& range : some) {
        for (const auto& other : others) {
            // Ranges that do not meet give an inverted pair: 1-5 and 8-9 yield 8-5.
            inside.emplace_back(std::max(range.first, other.first), std::min(range.second, other.second));
        }
    }
    return merged(std::move(inside));
}

Ranges without(const Ranges& some, const Ranges& others) {
    Ranges kept = merged(some);
    for (const auto& [first, last] : merged(others)) {
        Ranges next;
        for (const auto& range : kept) {
            if (range.second < first || range.first > last) {
                next.push_back(range);
                continue;
            }
            // Taking 5-7 out of 5-10 leaves 5-4, which is dropped, and 8-10.
            next.emplace_back(range.first, first - 1);
            next.emplace_back(last + 1, range.second);
        }
        kept = merged(std::move(next));
    }
    return kept;
}

Ranges joined(const Ranges& some, const Ranges& others) {
    Ranges all = some;
    all.insert(all.end(), others.begin(), others.end());
    return merged(std::move(all));
}

}  // namespace ReservedPortList
