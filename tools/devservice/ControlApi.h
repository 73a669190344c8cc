#pragma once

#include <QHttpServer>

#include "AccountService.h"
#include "AnalyticsIngestion.h"
#include "ConnectionShares.h"
#include "LogReportStore.h"
#include "RelayServer.h"
#include "ServiceState.h"
#include "SignallingHub.h"

namespace DevService {

// The test-control API: tokens without a browser, link states, closing and dropping links, frames
// sent in the service's name, device configuration, relay and analytics request counters, idle connections. main binds
// it to loopback only. Every request must carry the service's control token as a bearer token, name the listener itself
// as Host and send JSON: a web page in a browser on this machine can do none of these.
class ControlApi {
public:
    ControlApi(AccountService& accounts, SignallingHub& hub, RelayServer& relay, LogReportStore& reports,
               const ServiceState& state, const AnalyticsIngestion& analytics, const ConnectionShares& connections,
               QByteArray token);

    void install(QHttpServer& server);
    // The port the listener got, for the Host check.
    void setPort(quint16 port) { port_ = port; }

private:
    bool authorized(const QHttpServerRequest& request) const;
    template <typename Handler>
    auto checked(Handler handler);

    AccountService& accounts_;
    SignallingHub& hub_;
    RelayServer& relay_;
    LogReportStore& reports_;
    const ServiceState& state_;
    const AnalyticsIngestion& analytics_;
    const ConnectionShares& connections_;
    QByteArray token_;
    quint16 port_ = 0;
};

}  // namespace DevService
