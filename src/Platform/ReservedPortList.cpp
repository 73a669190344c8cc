#include "Helper/IPCListener/Win/NetworkConfiguration/ReservedPortList.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace ReservedPortList {

Ranges parse(const std::string& list) {
    Ranges ranges;
    std::istringstream entries(list);
    std::string entry;
    while (std::getline(entries, entry, ',')) {
        int first = 0;
        int last = 0;
        const int read = std::sscanf(entry.c_str(), "%d-%d", &first, &last);
        if (read == 1) last = first;
        if (read >= 1) ranges.emplace_back(first, last);
    }
    return ranges;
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

bool holds(const std::string& list, int first, int last) {
    Ranges ranges = parse(list);
    std::sort(ranges.begin(), ranges.end());
    int next = first;
    for (const auto& range : ranges) {
        if (range.first > next) break;
        next = std::max(next, range.second + 1);
        if (next > last) return true;
    }
    return false;
}

std::string without(const std::string& list, int first, int last) {
    Ranges kept;
    for (const auto& range : parse(list)) {
        if (range.second < first || range.first > last) {
            kept.push_back(range);
            continue;
        }
        kept.emplace_back(range.first, first - 1);
        kept.emplace_back(last + 1, range.second);
    }
    return format(kept);
}

std::string within(const std::string& list, int first, int last) {
    Ranges inside;
    for (const auto& range : parse(list)) {
        inside.emplace_back(std::max(range.first, first), std::min(range.second, last));
    }
    return format(inside);
}

}  // namespace ReservedPortList
