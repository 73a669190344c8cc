#pragma once

#include <cstdint>
#include <optional>
#include <string>

// One IPv4 route that the programs install and may have to remove later, also from another process.
// The interface is named by its index, the kernel's stable handle for a link while it exists.
struct EndpointRouteRecord {
    // errno values that callers tell apart; every other failure is passed on as it is.
    static constexpr int kInstalled = 0;
    static constexpr int kAlreadyPresent = 17;  // EEXIST
    static constexpr int kNotFound = 3;         // ESRCH
    static constexpr int kIncomplete = 22;      // EINVAL

    std::string destination;  // dotted IPv4 text
    std::uint8_t prefixLength = 0;
    std::string gateway = "0.0.0.0";  // "0.0.0.0" for an on-link route
    std::uint64_t interfaceLuid = 0;  // the interface index; 0 is never valid

    bool operator==(const EndpointRouteRecord& other) const = default;

    // Non-zero interface, prefix length at most 32 and both addresses dotted IPv4 texts.
    bool isComplete() const;
    // destination, blank, gateway, blank, interface as 16 lower-case hex digits.
    std::string toRecordText() const;
    // The prefix length of a read record is 32; absent for anything that is not a valid entry.
    static std::optional<EndpointRouteRecord> fromRecordText(const std::string& text);
    std::string describe() const;

    // Adds the route with the metric; kAlreadyPresent when this very route (destination, gateway,
    // interface, metric) is the programs' own and exists already, kIncomplete for an incomplete record,
    // else an errno value. Routes to the destination elsewhere do not stand in its way.
    int install(std::uint32_t metric) const;
    // Removes the route if this program installed it; kNotFound when there is no such route of its own
    // (also when the interface went and took the route with it).
    int remove() const;
};
