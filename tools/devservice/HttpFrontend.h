#pragma once

#include <QHttpServer>
#include <QString>

#include "AccountService.h"
#include "BodyBudget.h"
#include "LogReportStore.h"
#include "RequestSizeGuard.h"
#include "ServiceSettings.h"
#include "ServiceState.h"
#include "UploadSlots.h"

namespace DevService {

// The public HTTP paths: the browser's sign-in form, sign-out (a POST from its own page) and account pages, token
// renewal, one-time account links, and the "/ws" route that hands upgrades to the link hub. Log reports never reach
// the HTTP server: their bodies are streamed to disk from the connection (LogReportUpload).
class HttpFrontend {
public:
    HttpFrontend(AccountService& accounts, ServiceState& state, LogReportStore& reports,
                 const ServiceSettings& settings);

    void install(QHttpServer& server);

    // The largest body a request may send: small everywhere, the report limit only for a log report
    // whose cookie holds a valid token, whose account has room left and an upload slot free, as has
    // its caller, and whose length fits in what all uploads together, and those of its network, may
    // have under way. A log report that passes is streamed; one that does not is refused at its head.
    BodyAllowance bodyAllowance(const RequestHead& head);
    static constexpr qint64 kMaxBodyBytes = 64 * 1024;

private:
    QHttpServerResponse loginForm(const QHttpServerRequest& request) const;
    void submitLoginForm(const QHttpServerRequest& request, QHttpServerResponder&& responder);
    QHttpServerResponse signInAnswer(const QString& state, const SignInResult& result);
    QHttpServerResponse logoutForm() const;
    QHttpServerResponse logout(const QHttpServerRequest& request);
    QHttpServerResponse refresh(const QHttpServerRequest& request);
    QHttpServerResponse oneTimeLink(const QHttpServerRequest& request);
    QHttpServerResponse account(const QHttpServerRequest& request);

    QString formHtml(const QString& state, const QString& message) const;

    AccountService& accounts_;
    ServiceState& state_;
    LogReportStore& reports_;
    const ServiceSettings& settings_;
    UploadSlots uploads_{kUploadsPerAccount, kUploadsPerCaller};
    BodyBudget uploadBytes_;
    static constexpr int kUploadsPerAccount = 1;
    static constexpr int kUploadsPerCaller = 2;
};

}  // namespace DevService
