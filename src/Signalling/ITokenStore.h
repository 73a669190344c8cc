#pragma once

#include <QString>
#include <functional>

struct SessionTokens {
    QString token;
    QString refreshToken;
    bool isEmpty() const { return token.isEmpty() && refreshToken.isEmpty(); }
};

// Where the session tokens are kept between runs. Never the plain settings file.
class ITokenStore {
public:
    virtual ~ITokenStore() = default;
    // Empty tokens when nothing is stored or the store cannot be read (logged without the tokens).
    virtual SessionTokens load() = 0;
    virtual bool save(const SessionTokens& tokens) = 0;
    virtual bool clear() = 0;
    virtual QString describe() const = 0;
    // Tokens a store found only after load() answered (a credential store that waited on a person); never called
    // once a session was saved or cleared since. A store that answers at once never calls it.
    using ArrivalHandler = std::function<void(const SessionTokens&)>;
    virtual void onArrival(ArrivalHandler handler) { (void)handler; }
};
