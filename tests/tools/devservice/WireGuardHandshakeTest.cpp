// Whether a datagram is a WireGuard handshake meant for a given public key: a real initiation, as
// wireguard-go sent it to a peer, against its receiver's key and others, and look-alikes of its type and size.

#include <gtest/gtest.h>

#include "WireGuardHandshake.h"

using DevService::isHandshakeFor;

namespace {

// Sent by wireguard-go to the peer whose public key follows.
const QByteArray kInitiation = QByteArray::fromHex(
    "010000004af92df05928c72a0a424717140dd3d738944b1ade8719d2a6a08f5c20726c19ce4a2d769a411dfbb46b61ee"
    "9885a82dc93c283b506248101132bd8e9b4c3c93ba09b2fa06979923f4d47de8e075ae07aea507baca1a4449844c39eb"
    "5d19a64e4a3ba98310a0780002d0846d0fd63a3cc28b96b0ccbba58af0230a41a22e9cad000000000000000000000000"
    "00000000");
const QByteArray kReceiverKey = QByteArray::fromBase64("4v3yeLpP3bL8LrUx/NIh9Pu7tcceK5y1YSwUOq2Js1Q=");

TEST(WireGuardHandshakeTest, AcceptsOnlyAHandshakeWhoseMac1NamesTheReceiver) {
    ASSERT_EQ(kInitiation.size(), 148);
    EXPECT_TRUE(isHandshakeFor(kInitiation, kReceiverKey));

    QByteArray otherKey = kReceiverKey;
    otherKey[0] = static_cast<char>(otherKey[0] ^ 1);
    QByteArray changedEphemeral = kInitiation;
    changedEphemeral[8] = static_cast<char>(changedEphemeral[8] ^ 1);
    QByteArray changedMac = kInitiation;
    changedMac[116] = static_cast<char>(changedMac[116] ^ 1);
    QByteArray shapeOnly(148, '\0');
    shapeOnly[0] = 1;
    QByteArray asResponse = kInitiation.left(92);
    asResponse[0] = 2;
    const struct {
        const char* name;
        QByteArray datagram;
        QByteArray key;
    } refused[] = {
        {"another receiver", kInitiation, otherKey},
        {"a key that is no key", kInitiation, kReceiverKey.left(31)},
        {"a changed message", changedEphemeral, kReceiverKey},
        {"a changed mac1", changedMac, kReceiverKey},
        {"only the type and size", shapeOnly, kReceiverKey},
        {"one byte longer", kInitiation + '\0', kReceiverKey},
        {"a response's type and size", asResponse, kReceiverKey},
        {"nothing", QByteArray(), kReceiverKey},
    };
    for (const auto& c : refused) EXPECT_FALSE(isHandshakeFor(c.datagram, c.key)) << c.name;
}

TEST(WireGuardHandshakeTest, AResponseIsCheckedAgainstItsReceiverToo) {
    QByteArray response = kInitiation.left(60);
    response[0] = 2;
    response += DevService::handshakeMac1(response, kReceiverKey) + QByteArray(16, '\0');
    EXPECT_TRUE(isHandshakeFor(response, kReceiverKey));
    QByteArray otherKey = kReceiverKey;
    otherKey[31] = static_cast<char>(otherKey[31] ^ 0x80);
    EXPECT_FALSE(isHandshakeFor(response, otherKey));
}

}  // namespace
