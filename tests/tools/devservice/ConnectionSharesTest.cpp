// Idle connections closed for a caller's room: only as many as make it fit, and none when it would not fit anyway.

#include <gtest/gtest.h>

#include "AddressKeys.h"
#include "ConnectionShares.h"

using namespace DevService;

namespace {

QStringList keysOf(const char* address) { return shareKeys(QHostAddress(QString::fromLatin1(address))); }

TEST(ConnectionSharesTest, IdleConnectionsCloseOnlyWhenTheCallerThenFits) {
    // 10 in all, 2 kept for networks holding fewer than 2: a network holding 2 needs 3 freed for one more.
    const struct {
        int idle;
        bool admitted;
        int closed;
    } cases[] = {{2, false, 0}, {3, true, 3}, {4, true, 3}};
    for (const auto& step : cases) {
        SCOPED_TRACE(step.idle);
        ConnectionShares connections(NetworkShares(10, {10}, 2, 2), 0);
        int holders[6] = {};
        int closed = 0;
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(connections.take(keysOf("198.51.100.1")));
        for (int i = 0; i < step.idle; ++i) {
            connections.idle(&holders[i], networkShareKey(QHostAddress("198.51.100.1")), [&] {
                connections.release(keysOf("198.51.100.1"));
                ++closed;
                return true;
            });
        }
        for (const char* other : {"192.0.2.1", "192.0.2.2", "203.0.113.1", "203.0.113.2"}) {
            ASSERT_TRUE(connections.take(keysOf(other))) << other;
        }
        EXPECT_EQ(connections.take(keysOf("192.0.2.3")), step.admitted);
        EXPECT_EQ(closed, step.closed);
    }
}

}  // namespace
