#pragma once

#include <QString>
#include <QUrl>
#include <optional>

// The browser sign-in: the service's form is opened with a fresh random state, and a quillmere://auth
// callback is taken only with that state while the sign-in is pending. Neither tokens nor the state are
// ever logged.
class SignInFlow {
public:
    struct Tokens {
        QString token;
        QString refreshToken;
    };

    // The form address to open for a new sign-in; any earlier pending state stops counting.
    QUrl begin(const QUrl& loginFormUrl);
    // The tokens of a callback for the pending sign-in, or nothing; a taken callback ends the sign-in.
    std::optional<Tokens> acceptCallback(const QUrl& callback);
    bool isPending() const { return !pendingState.isEmpty(); }

private:
    QString pendingState;
};
