#pragma once

#include <string>
#include <utility>
#include <vector>

// The list of net.ipv4.ip_local_reserved_ports as the kernel prints and reads it: "a,b-c,...".
namespace ReservedPortList {

// Inclusive port ranges.
using Ranges = std::vector<std::pair<int, int>>;

Ranges parse(const std::string& list);
std::string format(const Ranges& ranges);
// Every port from first to last is in the list.
bool holds(const std::string& list, int first, int last);
// The list without the ports from first to last.
std::string without(const std::string& list, int first, int last);
// The list's ports from first to last alone.
std::string within(const std::string& list, int first, int last);

}  // namespace ReservedPortList
