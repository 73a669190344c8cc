#pragma once

#include <QString>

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
};
