#pragma once

#include <string>
#include <utility>
#include <vector>

// The list of net.ipv4.ip_local_reserved_ports as the kernel prints and reads it: "a,b-c,...".
namespace ReservedPortList {

// Inclusive port ranges, sorted, without overlaps or neighbours that could be one range.
using Ranges = std::vector<std::pair<int, int>>;

// Unreadable entries are left out.
Ranges parse(const std::string& list);
std::string format(const Ranges& ranges);
// The ports in both.
Ranges common(const Ranges& some, const Ranges& others);
// The ports of some that are not in others.
Ranges without(const Ranges& some, const Ranges& others);
Ranges joined(const Ranges& some, const Ranges& others);

}  // namespace ReservedPortList
