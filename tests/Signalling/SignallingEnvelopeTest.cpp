/*
 * Checks the JSON frames of the signalling link in both directions, and the endpoint parser beside
 * them. Outbound frames come from buildFrame as text; inbound text goes through a
 * SignallingDispatcher, which picks a handler method by the frame's type. The handler records each
 * call and payload instead of acting, so a test reads what arrived from it and what was refused
 * from the log. Both records grow over a test, so loops either clear them or count upwards.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "RecordingMessageHandler.h"
#include "Signalling/SignallingDispatcher.h"
#include "Signalling/SignallingEnvelope.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

using nlohmann::json;

class SignallingEnvelopeTest : public ::testing::Test {
protected:
    IsolatedAppEnvironment environment;
    RecordingMessageHandler handler;
    SignallingDispatcher dispatcher{&handler};
};

// json objects keep their keys sorted, so the order of assignment has no effect on the text, at
// the nested level either. The non-ASCII name goes out as it is, not as an escape.
TEST_F(SignallingEnvelopeTest, OutboundFramesAreCompactWithSortedMembers) {
    json payload;
    payload["server_device_id"] = "s";
    payload["request_id"] = "r";
    payload["client_address"] = "10.8.0.2/32";
    payload["allowed_ips"] = "0.0.0.0/0";
    payload["nested"] = {{"z", 1}, {"a", true}};
    payload["name"] = "Café";
    const QString frame = SignallingEnvelope::buildFrame("VPN_CONNECTION_RESPONSE", payload);
    EXPECT_EQ(
        frame,
        R"({"payload":{"allowed_ips":"0.0.0.0/0","client_address":"10.8.0.2/32","name":"Café",)"
        R"("nested":{"a":true,"z":1},"request_id":"r","server_device_id":"s"},"type":"VPN_CONNECTION_RESPONSE"})");
    // These two bytes are not valid UTF-8, so the serializer throws and the caller of buildFrame
    // has to expect json::exception.
    EXPECT_THROW(SignallingEnvelope::buildFrame("X", json{{"bad", std::string("\xff\xfe")}}), json::exception);
}

TEST_F(SignallingEnvelopeTest, RequestIdsAreLowerCaseUuidsWithoutBraces) {
    // The fixed 4 that opens the third group is the UUID version, the one for random ids.
    const QRegularExpression form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$");
    const QString first = SignallingEnvelope::newRequestId();
    EXPECT_TRUE(form.match(first).hasMatch()) << first.toStdString();
    EXPECT_NE(first, SignallingEnvelope::newRequestId());
}

TEST_F(SignallingEnvelopeTest, EveryTypeReachesItsHandlerInTheCatalogue) {
    const std::pair<const char*, const char*> cases[] = {
        {"VPN_SERVER_LIST", "handleServerList"},
        {"VPN_CONNECTION_REQUEST", "handleConnectionRequest"},
        {"VPN_CONNECTION_RESPONSE", "handleConnectionResponse"},
        {"VPN_CONFIG_UPDATE_REQUEST", "handleConfigUpdateRequest"},
        {"VPN_PROXY_RESPONSE", "handleProxyResponse"},
        {"VPN_PEERLIST_RESPONSE", "handlePeerListResponse"},
        {"NAT_TRAVERSAL_REQUEST", "handleNatTraversalRequest"},
        {"NAT_TRAVERSAL_RESPONSE", "handleNatTraversalResponse"},
        {"VPN_REMOVE_PEER_RESPONSE", "handleRemovePeerResponse"},
        {"DEVICE_NAME_UPDATE_RESPONSE", "handleDeviceNameUpdateResponse"},
        {"ERROR", "handleServerError"},
        {"CLIENT_GEOLOCATION_UPDATE", "handleClientGeolocationUpdate"},
    };
    // The handler is shared by all rows, so its records are emptied before each frame; otherwise
    // the single-call comparison would fail from the second row on.
    for (const auto& [type, expected] : cases) {
        SCOPED_TRACE(type);
        handler.calls.clear();
        handler.payloads.clear();
        // The extra member shows that unknown members beside type and payload do not get a frame
        // refused.
        dispatcher.dispatch(QStringLiteral(R"({"type":"%1","payload":{"k":"v"},"extra":1})").arg(type));
        // Fatal on purpose: without a recorded call, front() below would read from an empty
        // container.
        ASSERT_EQ(handler.calls, QStringList{expected});
        if (QLatin1String(type) != QLatin1String("VPN_CONFIG_UPDATE_REQUEST")) {
            EXPECT_EQ(handler.payloads.front(), json({{"k", "v"}}));
        }
    }
}

TEST_F(SignallingEnvelopeTest, BadFramesAreLoggedOnceAndReachNoHandler) {
    // The rows cover JSON that is not an object, a type that is missing, a number or null, text
    // that is not strict JSON (a trailing comma, a comment after the object) and an empty frame.
    const char* frames[] = {"[1,2]",
                            R"("VPN_SERVER_LIST")",
                            "{}",
                            "not json",
                            R"({"type":1})",
                            R"({"type":null,"payload":{}})",
                            R"({"type":"ERROR",})",
                            "{\"type\":\"ERROR\"} // c",
                            ""};
    int expectedErrors = 0;
    for (const char* frame : frames) {
        SCOPED_TRACE(frame);
        dispatcher.dispatch(QString::fromUtf8(frame));
        // The expected count rises with each frame, so a frame that logs twice or not at all fails
        // under its own trace instead of being evened out by another.
        ++expectedErrors;
        EXPECT_EQ(environment.countInLog("WebSocket: Failed to parse message - "), expectedErrors);
    }
    EXPECT_TRUE(handler.calls.isEmpty());
}

TEST_F(SignallingEnvelopeTest, DeeplyNestedFramesAreRefusedWhileRead) {
    // The brackets are balanced, so depth is the sole reason for refusal. With 100000 levels, a
    // parser that built the whole tree before checking would risk the stack.
    const QString deep =
        R"({"type":"ERROR","payload":)" + QString("[").repeated(100000) + QString("]").repeated(100000) + "}";
    dispatcher.dispatch(deep);
    EXPECT_TRUE(environment.currentLog().contains("WebSocket: Failed to parse message - nested deeper than 32"));
    // Twenty arrays inside the payload object inside the frame make 22 levels, below the limit of
    // 32, so this frame reaches its handler.
    const QString shallow =
        R"({"type":"ERROR","payload":{"message":)" + QString("[").repeated(20) + QString("]").repeated(20) + "}}";
    dispatcher.dispatch(shallow);
    EXPECT_EQ(handler.calls, QStringList{"handleServerError"});
}

TEST_F(SignallingEnvelopeTest, TypesAreCaseSensitiveAndUnknownOnesOnlyWarn) {
    dispatcher.dispatch(R"({"type":"vpn_server_list","payload":[]})");
    dispatcher.dispatch(R"({"type":"SOMETHING_NEW","payload":{}})");
    EXPECT_TRUE(handler.calls.isEmpty());
    EXPECT_TRUE(environment.currentLog().contains("WebSocket: Unhandled message type: vpn_server_list"));
    EXPECT_TRUE(environment.currentLog().contains("WebSocket: Unhandled message type: SOMETHING_NEW"));
}

TEST_F(SignallingEnvelopeTest, MissingPayloadGivesNullExceptForGeolocation) {
    dispatcher.dispatch(R"({"type":"VPN_SERVER_LIST"})");
    dispatcher.dispatch(R"({"type":"CLIENT_GEOLOCATION_UPDATE"})");
    // One call for two frames: the server list handler is called with null, while the geolocation
    // frame is logged and stops before its handler.
    ASSERT_EQ(handler.calls, QStringList{"handleServerList"});
    EXPECT_TRUE(handler.payloads.front().is_null());
    EXPECT_TRUE(environment.currentLog().contains("WebSocket: CLIENT_GEOLOCATION_UPDATE missing payload"));
}

TEST_F(SignallingEnvelopeTest, AHandlerThatThrowsIsCaughtAndLogged) {
    // The exception is thrown inside the dispatch call, and the test goes on after it, so a
    // failing handler does not unwind into the caller that delivers frames.
    handler.throwFromHandlers = true;
    dispatcher.dispatch(R"({"type":"ERROR","payload":{"message":"x"}})");
    EXPECT_TRUE(environment.currentLog().contains("WebSocket: Failed to parse message - handler failed on purpose"));
}

TEST_F(SignallingEnvelopeTest, SecretsOfAFrameStayOutOfTheLog) {
    // The type of a received frame is logged, its payload is not.
    dispatcher.dispatch(R"({"type":"VPN_CONNECTION_REQUEST","payload":{"private_key":"c2VjcmV0LWtleS10ZXh0"}})");
    EXPECT_TRUE(environment.currentLog().contains("WebSocket: Received VPN_CONNECTION_REQUEST"));
    EXPECT_FALSE(environment.currentLog().contains("c2VjcmV0LWtleS10ZXh0"));
}

TEST(ParseIPv4EndpointTest, AcceptsOnlyCanonicalDottedQuadsWithAPort) {
    struct Case {
        const char* text;
        bool ok;
        // Refused rows leave host and port at these defaults, which are not looked at when ok is
        // false.
        const char* host = "";
        quint16 port = 0;
    };
    // The accepted ports run from 1 to 65535, so 0 and 65536 are the nearest refused values.
    // Blanks, a plus sign and the leading zero in "04" are refused although a lenient number
    // parser would take them.
    const Case cases[] = {
        {"203.0.113.7:51820", true, "203.0.113.7", 51820},
        {"1.2.3.4:1", true, "1.2.3.4", 1},
        {"1.2.3.4:65535", true, "1.2.3.4", 65535},
        {":51820", false},
        {"1.2.3.4:", false},
        {"1.2.3.4:0", false},
        {"1.2.3.4:65536", false},
        {"1.2.3.4:123456", false},
        {"1.2.3.4: 80", false},
        {"1.2.3.4:+80", false},
        {"1.2.3.04:80", false},
        {"1.2.3:80", false},
        {"example.org:80", false},
        {"[::1]:80", false},
        {"::ffff:1.2.3.4:80", false},
        {"1.2.3.4", false},
        {"", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        // The outputs start with values no row uses, so a parser that wrote one of them before
        // finding the text bad would be caught.
        QString host = "untouched";
        quint16 port = 7;
        EXPECT_EQ(parseIPv4Endpoint(QString::fromLatin1(test.text), host, port), test.ok);
        EXPECT_EQ(host, test.ok ? QString::fromLatin1(test.host) : QString("untouched"));
        EXPECT_EQ(port, test.ok ? test.port : 7);
    }
}

}  // namespace
