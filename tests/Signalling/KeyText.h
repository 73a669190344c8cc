#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace QuillmereTest {

// A WireGuard public key as the service and peers send it: 32 bytes of one value, in base64.
inline QString keyText(std::uint8_t fill) { return QByteArray(32, static_cast<char>(fill)).toBase64(); }

}  // namespace QuillmereTest
