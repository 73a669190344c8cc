#pragma once

#include <QByteArray>
#include <string>

// A client configuration as a QR code that a phone or another device can scan.
namespace ClientConfigQrCode {

inline constexpr int kImageSize = 256;
// PNG bytes of the text as a QR code (smallest version that fits, error correction Q, 8-bit mode) drawn from
// the top-left corner of a white 256 × 256 image in whole-pixel modules; empty when no symbol holds the text.
QByteArray renderPng(const std::string& text);

}  // namespace ClientConfigQrCode
