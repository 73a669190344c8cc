#pragma once

#include <QString>

// Who is signed in, as far as the per-user data directories care: the session holder answers with the
// "sub" claim of its access token, or an empty text when no user is signed in.
class IUserIdSource {
public:
    virtual ~IUserIdSource() = default;
    virtual QString getUserId() const = 0;
};
