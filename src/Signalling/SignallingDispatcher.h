#pragma once

#include <QString>

class ISignallingMessageHandler;

// Reads one inbound frame and hands its payload to the handler of its type, in the link's fixed order of
// types. Bad frames (not JSON, not an object, no string "type", unknown type) are logged and dropped;
// nothing escapes, whatever the frame or a handler throws.
class SignallingDispatcher {
public:
    explicit SignallingDispatcher(ISignallingMessageHandler* handler) : handler(handler) {}

    void dispatch(const QString& frameText);
    void setHandler(ISignallingMessageHandler* newHandler) { handler = newHandler; }

private:
    ISignallingMessageHandler* handler;
};
