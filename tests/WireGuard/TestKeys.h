#pragma once

#include <cstdint>

#include "WireGuard/ConfigTypes.h"

namespace ConfigTypes {

// Fixed keys, so that expected texts can be written out.
inline const KeyBytes kPrivateKey(32, 0x11);
inline const KeyBytes kPeerKey(32, 0x22);

// A key with the two bytes a tunnel address is made of at its end.
inline KeyBytes keyEndingWith(std::uint8_t byte30, std::uint8_t byte31, std::uint8_t fill = 0x42) {
    KeyBytes key(32, fill);
    key[30] = byte30;
    key[31] = byte31;
    return key;
}

}  // namespace ConfigTypes
