#pragma once

#include <QHttpServer>

#include "AccountService.h"
#include "LogReportStore.h"
#include "RelayServer.h"
#include "ServiceState.h"
#include "SignallingHub.h"

namespace DevService {

// The test-control API: tokens without a browser, link states, closing and dropping links, frames
// sent in the service's name, device configuration, relay counters. main binds it to loopback only.
class ControlApi {
public:
    ControlApi(AccountService& accounts, SignallingHub& hub, RelayServer& relay, LogReportStore& reports,
               const ServiceState& state);

    void install(QHttpServer& server);

private:
    AccountService& accounts_;
    SignallingHub& hub_;
    RelayServer& relay_;
    LogReportStore& reports_;
    const ServiceState& state_;
};

}  // namespace DevService
