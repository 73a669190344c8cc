/*
 * Lets a test decide what a session hears from its tunnel counters, DNS lookups and latency probe,
 * and when, and keeps what it reports to analytics. Requests enter through the overridden
 * interface methods; they are answered from maps, queued until the test releases them, or appended
 * to lists the test reads afterwards. Callbacks run inside the call that releases them, with no
 * thread, timer or lock here. Held handshake reads leave their queue from the front, while DNS
 * lookups keep their place so that their indexes stay valid.
 */
#pragma once

#include <QJsonObject>
#include <QMap>
#include <QStringList>
#include <deque>
#include <optional>

#include "Connection/DnsCheckResolver.h"
#include "Connection/ILatencyProbe.h"
#include "Connection/ISessionServices.h"

// Each tunnel's counters, set by the test. A handshake read is answered at once from handshakes, or, while reads
// are held, waits until the test answers it.
class FakeSessionCounters : public ISessionCounters {
public:
    // An id without an entry reads as nullopt here, and as zero in tx and rx.
    QMap<QString, std::optional<qint64>> handshakes;
    QMap<QString, quint64> tx;
    QMap<QString, quint64> rx;
    bool holdReads = false;
    std::deque<HandshakeRead> heldReads;
    QStringList reads;

    // The id is logged before the answer, so a held read already shows in reads. An unheld one
    // calls done before this method returns.
    void readClientTunnelLastHandshake(const QString& id, HandshakeRead done) override {
        reads << id;
        if (holdReads)
            heldReads.push_back(std::move(done));
        else
            done(handshakes.value(id));
    }
    Traffic lastReadTraffic(const QString& id) override { return {tx.value(id), rx.value(id)}; }
    // Answers the oldest held read.
    void answerHeldRead(std::optional<qint64> handshake) {
        // Taken off the queue before it is called, because done may start another read that is
        // pushed onto it. At least one read must be held.
        HandshakeRead done = std::move(heldReads.front());
        heldReads.pop_front();
        done(handshake);
    }
};

class RecordingAnalytics : public ISessionAnalytics {
public:
    struct SessionEnd {
        QString serverId;
        QString serverName;
        qint64 durationMs;
        bool userInitiated;
        bool isProxy;
        bool disconnectSuccess;
        QJsonObject stats;
    };
    struct DnsCheck {
        QString connectionId;
        int phase;
        bool answered;
        QString result;
        qint64 lookupMs;
        bool stillConnected;
    };
    struct Completion {
        QString connectionId;
        bool successful;
        int phase;
        QString failureReason;
    };
    QStringList attempts;
    std::vector<Completion> completions;
    std::vector<SessionEnd> sessionEnds;
    std::vector<DnsCheck> dnsChecks;

    QString startConnectionAttempt(const QString& serverId) override {
        attempts << serverId;
        // Numbered after the append: the first attempt is conn-1, the second conn-2.
        return QStringLiteral("conn-%1").arg(attempts.size());
    }
    void completeConnectionAttempt(const QString& connectionId, bool successful, int phase,
                                   const QString& failureReason) override {
        completions.push_back({connectionId, successful, phase, failureReason});
    }
    void trackVpnSessionEnded(const QString& serverId, const QString& name, qint64 durationMs, bool userInitiated,
                              bool isProxy, bool disconnectSuccess, const QString&, const QJsonObject& stats) override {
        sessionEnds.push_back({serverId, name, durationMs, userInitiated, isProxy, disconnectSuccess, stats});
    }
    void trackConnectionDnsCheck(const QString& connectionId, int phase, bool answered, const QString& result,
                                 qint64 lookupMs, bool stillConnected) override {
        dnsChecks.push_back({connectionId, phase, answered, result, lookupMs, stillConnected});
    }
};

// Lookups that finish when the test says so; an abort finishes at once with "error", as the real ones do.
class FakeDnsResolver : public IDnsCheckResolver {
public:
    struct Pending {
        QString name;
        Done done;
    };
    std::deque<Pending> pending;
    QStringList names;

    class Lookup : public IDnsCheckLookup {
    public:
        // Holds a reference, so the resolver must outlive its lookups.
        Lookup(FakeDnsResolver& resolver, std::size_t index) : resolver(resolver), index(index) {}
        void abort() override { resolver.finish(index, "error"); }

    private:
        FakeDnsResolver& resolver;
        std::size_t index;
    };

    std::unique_ptr<IDnsCheckLookup> lookupA(const QString& name, Done done) override {
        names << name;
        pending.push_back({name, std::move(done)});
        // The index is that of the entry just pushed: 0 for the first lookup.
        return std::make_unique<Lookup>(*this, pending.size() - 1);
    }
    // The entry stays in pending after its callback has been moved out, since removing it would
    // shift the indexes other lookups hold. An index that was not handed out makes at() throw.
    void finish(std::size_t index, const QString& result) {
        Done done = std::move(pending.at(index).done);
        if (done) done(result);
    }
};

class FakeLatencyProbe : public ILatencyProbe {
public:
    // Left public so that a test can deliver results by calling it.
    ResultHandler handler;
    void setResultHandler(ResultHandler h) override { handler = std::move(h); }
};
