/*
 * Ties a browser sign-in to the callback that answers it by means of a random state. begin makes
 * the state and puts it in the form's address; acceptCallback hands out tokens for a callback that
 * brings the same state back. The state is held in memory, so a callback cannot be matched after a
 * restart.
 */
#include "Signalling/SignInFlow.h"

#include <QRandomGenerator>
#include <QUrlQuery>
#include <array>

#include "Utils/SourceLog.h"

namespace {

// Eight 32-bit words give 256 random bits, which begin writes as 43 URL-safe characters without
// padding.
constexpr int kStateWords = 8;

// Compares every character so the time taken does not tell how much of a guessed state was right.
bool sameState(const QString& left, const QString& right) {
    if (left.size() != right.size()) return false;
    char16_t difference = 0;
    for (qsizetype i = 0; i < left.size(); ++i) difference |= left[i].unicode() ^ right[i].unicode();
    return difference == 0;
}

}  // namespace

QUrl SignInFlow::begin(const QUrl& loginFormUrl) {
    std::array<quint32, kStateWords> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    pendingState = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words.data()), sizeof(words))
                                           .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    QUrl url = loginFormUrl;
    QUrlQuery query;
    query.addQueryItem("callback_url", "quillmere://auth");
    query.addQueryItem("platform", "linux");
    query.addQueryItem("state", pendingState);
    url.setQuery(query);
    logInfo("Sign-in: opening the service's sign-in form");
    return url;
}

std::optional<SignInFlow::Tokens> SignInFlow::acceptCallback(const QUrl& callback) {
    if (callback.scheme() != QLatin1String("quillmere") || callback.host() != QLatin1String("auth"))
        return std::nullopt;
    const QUrlQuery query(callback);
    // The pending check is needed besides the comparison: with no sign-in open the state is empty,
    // and a callback without a state would equal it.
    if (!isPending() || !sameState(query.queryItemValue("state", QUrl::FullyDecoded), pendingState)) {
        logWarning("Sign-in: ignoring a sign-in callback that does not belong to the pending sign-in");
        return std::nullopt;
    }
    const QString token = query.queryItemValue("token", QUrl::FullyDecoded);
    if (token.isEmpty()) {
        logWarning("Sign-in: ignoring a sign-in callback without a token");
        return std::nullopt;
    }
    // Clearing the state makes it good for one use. The refusals above leave it, so a stray
    // callback does not end the sign-in.
    pendingState.clear();
    logInfo("Sign-in: callback accepted");
    return Tokens{token, query.queryItemValue("refreshToken", QUrl::FullyDecoded)};
}
