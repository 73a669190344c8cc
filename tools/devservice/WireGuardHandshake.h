#pragma once

#include <QByteArray>

namespace DevService {

// Whether a datagram is a WireGuard handshake message (an initiation, 148 bytes of type 1, or a response, 92 bytes
// of type 2) meant for the holder of this static public key: its mac1, a keyed BLAKE2s-128 over the message before
// it, keyed by BLAKE2s-256("mac1----" || that key), matches. Type and size anyone can copy; a valid mac1 takes the
// receiver's public key, which only the devices of its account are told.
bool isHandshakeFor(const QByteArray& datagram, const QByteArray& receiverPublicKey);

// The mac1 a sender that knows the receiver's public key puts after these bytes of its message; empty for a key
// that is not 32 bytes.
QByteArray handshakeMac1(const QByteArray& coveredBytes, const QByteArray& receiverPublicKey);

}  // namespace DevService
