#include "Connection/DnsCheckResolver.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <QMetaObject>
#include <QObject>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// The word for one query as the resolver ended it: the reply's own code where a reply came, else why none came.
QString queryResult(const QByteArray& name) {
    struct __res_state state;
    std::memset(&state, 0, sizeof(state));
    if (res_ninit(&state) != 0) return QStringLiteral("no_resolver");
    // Zeroed, so that a header without the reply bit means that no reply arrived.
    std::array<unsigned char, NS_PACKETSZ> reply{};
    errno = 0;
    res_nquery(&state, name.constData(), ns_c_in, ns_t_a, reply.data(), static_cast<int>(reply.size()));
    const int sendError = errno;
    res_nclose(&state);
    HEADER header;
    std::memcpy(&header, reply.data(), sizeof(header));
    if (!header.qr) return sendError == ETIMEDOUT ? QStringLiteral("timeout") : QStringLiteral("no_resolver");
    switch (header.rcode) {
        case ns_r_noerror:
            return QStringLiteral("answered");
        case ns_r_nxdomain:
            return QStringLiteral("nxdomain");
        case ns_r_servfail:
            return QStringLiteral("servfail");
        case ns_r_refused:
            return QStringLiteral("refused");
        case ns_r_formerr:
        case ns_r_notimpl:
            return QStringLiteral("error");
        default:
            return QStringLiteral("invalid_reply");
    }
}

// What the query on the pool and the lookup on the caller's thread share. The receiver lives on the caller's thread
// and goes with the lookup; the lock keeps the query from posting to it while it goes.
struct LookupState {
    std::mutex mutex;
    QObject* receiver = nullptr;
    IDnsCheckResolver::Done done;

    // On the caller's thread; the first result wins.
    void finish(const QString& result) {
        IDnsCheckResolver::Done call = std::move(done);
        done = nullptr;
        if (call) call(result);
    }
};

class SystemDnsCheckLookup : public IDnsCheckLookup {
public:
    SystemDnsCheckLookup(const QString& name, IDnsCheckResolver::Done done) : state(std::make_shared<LookupState>()) {
        state->receiver = new QObject();
        state->done = std::move(done);
        // A thread of its own: a silent resolver holds it for as long as the C library waits, which no limit of the
        // check can cut short, and the pool for waits starts and stops tunnels. Nothing waits for it; what
        // it finds reaches the caller only while the lookup lives.
        std::thread([state = state, query = name.toUtf8()] {
            const QString result = queryResult(query);
            const std::lock_guard lock(state->mutex);
            if (state->receiver)
                QMetaObject::invokeMethod(
                    state->receiver, [state, result] { state->finish(result); }, Qt::QueuedConnection);
        }).detach();
    }
    ~SystemDnsCheckLookup() override {
        const std::lock_guard lock(state->mutex);
        // The lookup may be going from inside its own completion: the receiver goes from the event loop, and a
        // result already posted to it finds nothing to call.
        state->receiver->deleteLater();
        state->receiver = nullptr;
        state->done = nullptr;
    }
    void abort() override {
        const std::lock_guard lock(state->mutex);
        if (state->receiver)
            QMetaObject::invokeMethod(
                state->receiver, [state = state] { state->finish(QStringLiteral("error")); }, Qt::QueuedConnection);
    }

private:
    std::shared_ptr<LookupState> state;
};

}  // namespace

std::unique_ptr<IDnsCheckLookup> SystemDnsCheckResolver::lookupA(const QString& name, Done done) {
    return std::make_unique<SystemDnsCheckLookup>(name, std::move(done));
}
