/*
 * Wraps std::stoi and std::stoull and rethrows their two exceptions under the same types with
 * fixed messages, so the text does not depend on the standard library in use.
 */
#include "WireGuard/DecimalConversion.h"

#include <stdexcept>

namespace ConfigTypes {

std::int32_t parseDecimalInt32(const std::string& text) {
    try {
        // "2147483647" is the largest value accepted; "2147483648" ends in the out_of_range
        // branch.
        return std::stoi(text);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoi argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoi argument out of range");
    }
}

std::uint64_t parseDecimalUnsigned64(const std::string& text) {
    try {
        return std::stoull(text);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoull argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoull argument out of range");
    }
}

}  // namespace ConfigTypes
