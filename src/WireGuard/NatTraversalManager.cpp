/*
 * Finds the external IPv4 address and port under which a local UDP port is seen from outside a
 * NAT, by asking STUN servers. performStunRequest() walks the server list under one time budget
 * and calls queryStunServer() for each; that asks the helper through the wrapper first and falls
 * back to ownSocketQuery(), which sends the request and checks the reply itself.
 * queryStunServersViaHelper() uses the helper alone and returns its answers as text. The caller's
 * address and port are written only when a query succeeds.
 */
#include "WireGuard/NatTraversalManager.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QUdpSocket>

#include "Helper/IPCListener/Win/PacketServices/StunMessage.h"
#include "Signalling/SignallingEnvelope.h"
#include "Utils/Logger.h"
#include "Utils/SentryLogUploadManager.h"
#include "WireGuard/INatTraversalHost.h"
#include "WireGuard/IWireGuardWrapper.h"

namespace WireGuard {

namespace {

constexpr quint16 kBindingSuccess = 0x0101;
constexpr quint32 kMagicCookie = 0x2112A442;
constexpr quint16 kMappedAddress = 0x0001;
constexpr quint16 kXorMappedAddress = 0x0020;
constexpr int kHeaderBytes = 20;
// One reserved byte, one byte of address family, two of port and four of IPv4 address.
constexpr int kAddressValueBytes = 8;

// Big-endian, as STUN sends it: bytes 0x01 0x20 give 0x0120. The casts to quint8 keep a byte of
// 0x80 or more from being sign-extended where char is signed. The offset is not checked here, so
// the caller must know that both bytes exist.
quint16 read16(const QByteArray& data, int offset) {
    return static_cast<quint16>((static_cast<quint8>(data[offset]) << 8) | static_cast<quint8>(data[offset + 1]));
}

quint32 read32(const QByteArray& data, int offset) {
    return (static_cast<quint32>(read16(data, offset)) << 16) | read16(data, offset + 2);
}

std::vector<std::uint8_t> bytesOf(const QByteArray& data) {
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

// The helper's "ip:port" text, when it is one.
bool parseHelperAnswer(const StunResult& result, QString* externalIp, int* externalPort) {
    // Parsed into locals first, so the caller's values stay untouched when the text is no
    // endpoint.
    QString host;
    quint16 port = 0;
    if (!parseIPv4Endpoint(QString::fromStdString(result.mappedAddress), host, port)) return false;
    *externalIp = host;
    *externalPort = port;
    return true;
}

}  // namespace

// Inside the initialisers, clock is the parameter, which hides the member of that name; the member
// is null only until its own initialiser has run.
NatTraversalManager::NatTraversalManager(IWireGuardWrapper* wrapper, NetworkAddressManager* addressManager,
                                         std::vector<StunServer> servers, QObject* parent,
                                         std::shared_ptr<LinkClock> clock)
    : QObject(parent),
      clock(clock ? std::move(clock) : std::make_shared<SystemLinkClock>()),
      wrapper(wrapper),
      addressManager(addressManager),
      stunServers(std::move(servers)),
      reportError(&SentryLogUploadManager::safeReportError) {}

NatTraversalManager::~NatTraversalManager() { stopUdpKeepAlive(); }

void NatTraversalManager::setHost(INatTraversalHost* owner) {
    host = owner;
    // A later call changes only the owner: the timer is made once and keeps its rhythm.
    if (!mappingTimer) {
        mappingTimer = clock->createTimer(false);
        mappingTimer->setCallback([this] { onServerMappingTimer(); });
        mappingTimer->start(kMappingIntervalMs);
    }
}

QByteArray NatTraversalManager::buildStunBindingRequest() {
    const auto request = StunMessage::buildStunBindingRequest(false, false);
    return QByteArray(reinterpret_cast<const char*>(request.data()), static_cast<qsizetype>(request.size()));
}

bool NatTraversalManager::isAnswerTo(const QByteArray& request, const QByteArray& datagram) {
    return StunMessage::isAnswerTo(bytesOf(request), reinterpret_cast<const std::uint8_t*>(datagram.constData()),
                                   static_cast<std::size_t>(datagram.size()));
}

bool NatTraversalManager::parseStunResponse(const QByteArray& datagram, QString* externalIp, int* externalPort) {
    // This comes before any field is read, because read16() and read32() do not check bounds.
    if (datagram.size() < kHeaderBytes) {
        Logger::error(QStringLiteral("STUN: Response too short"), __FILE__, __LINE__);
        return false;
    }
    const quint16 type = read16(datagram, 0);
    if (type != kBindingSuccess) {
        Logger::error(QStringLiteral("STUN: Unexpected message type: 0x%1").arg(type, 4, 16, QLatin1Char('0')),
                      __FILE__, __LINE__);
        return false;
    }
    if (read32(datagram, 4) != kMagicCookie) {
        Logger::error(QStringLiteral("STUN: Invalid magic cookie"), __FILE__, __LINE__);
        return false;
    }
    // The length field counts the bytes after the 20-byte header, hence the subtraction in the
    // loop condition.
    const int messageLength = read16(datagram, 2);
    int offset = kHeaderBytes;
    // Both limits are needed: the claimed length may exceed what arrived, and the 4-byte attribute
    // header must fit in the datagram before it is read.
    while (offset - kHeaderBytes < messageLength && offset + 4 <= datagram.size()) {
        const quint16 attributeType = read16(datagram, offset);
        const int length = read16(datagram, offset + 2);
        const int value = offset + 4;
        // An attribute that claims more than the datagram holds ends the scan: nothing past it is read.
        if (value + length > datagram.size()) break;
        if ((attributeType == kMappedAddress || attributeType == kXorMappedAddress) && length >= kAddressValueBytes) {
            // Family 0x01 is IPv4. A value of another family is logged and the scan goes on, so a
            // later IPv4 attribute can still give the answer.
            if (static_cast<quint8>(datagram[value + 1]) == 0x01) {
                const bool xored = attributeType == kXorMappedAddress;
                // The port is XORed with the upper 16 bits of the magic cookie, the address with
                // all 32. A port sent as 0xEB7E gives 0xEB7E ^ 0x2112 = 0xCA6C, which is 51820. A
                // plain MAPPED-ADDRESS is XORed with 0 and so stays as it is.
                const quint16 port = read16(datagram, value + 2) ^ (xored ? 0x2112 : 0);
                const quint32 address = read32(datagram, value + 4) ^ (xored ? kMagicCookie : 0);
                *externalIp = QHostAddress(address).toString();
                *externalPort = port;
                Logger::info(QStringLiteral("STUN: External address: %1:%2").arg(*externalIp).arg(port), __FILE__,
                             __LINE__);
                return true;
            }
            Logger::error(QStringLiteral("STUN: IPv6 not supported in this implementation"), __FILE__, __LINE__);
        }
        // Values are padded to a multiple of four that the length does not include: a length of 5
        // advances by 8, a length of 8 by 8.
        offset = value + ((length + 3) & ~3);
    }
    Logger::error(QStringLiteral("STUN: No valid mapped address found in response"), __FILE__, __LINE__);
    return false;
}

bool NatTraversalManager::stunViaHelper(const QString& host, int stunPort, int localPort, QString* externalIp,
                                        int* externalPort) {
    if (!wrapper) return false;
    return parseHelperAnswer(wrapper->performStunRequest(localPort, host.toStdString(), stunPort), externalIp,
                             externalPort);
}

// Gives one entry per server asked, in list order, with an empty string where no usable answer
// came. Unless all servers are to be asked, the list ends with the first usable answer: if the
// first server fails and the second answers, it holds an empty string and then one "ip:port".
std::vector<std::string> NatTraversalManager::queryStunServersViaHelper(int localPort, bool askAllServers) {
    std::vector<std::string> answers;
    for (const auto& server : stunServers) {
        QString host;
        int port = 0;
        const bool answered = stunViaHelper(server.host, server.port, localPort, &host, &port);
        answers.push_back(answered ? QStringLiteral("%1:%2").arg(host).arg(port).toStdString() : std::string());
        if (answered && !askAllServers) break;
    }
    return answers;
}

bool NatTraversalManager::queryStunServer(const QString& host, int stunPort, int localPort, QString* externalIp,
                                          int* externalPort, int budgetMs, QString* resolutionError) {
    Logger::info(QStringLiteral("NAT Traversal: Performing STUN request on port %1").arg(localPort), __FILE__,
                 __LINE__);
    int replyWaitMs = kStunReplyWaitMs;
    QElapsedTimer stopwatch;
    stopwatch.start();
    const StunResult helperAnswer =
        wrapper ? wrapper->performStunRequest(localPort, host.toStdString(), stunPort) : StunResult{};
    const qint64 helperMs = stopwatch.elapsed();
    // The helper's time counts against the budget: of 7000 ms, a helper that took 2600 ms leaves
    // 4400 ms.
    const int remaining = budgetMs - static_cast<int>(helperMs);
    // Without an answer from the helper, this block is skipped and the app's own request follows
    // with the normal wait.
    if (helperAnswer.answered) {
        if (parseHelperAnswer(helperAnswer, externalIp, externalPort)) {
            Logger::info(QStringLiteral("NAT Traversal: STUN via the helper successful, external address: %1:%2")
                             .arg(*externalIp)
                             .arg(*externalPort),
                         __FILE__, __LINE__);
            return true;
        }
        const QString reason = helperAnswer.mappedAddress.empty()
                                   ? QStringLiteral("no address")
                                   : QStringLiteral("\"%1\", which is not an IPv4 address and port")
                                         .arg(QString::fromStdString(helperAnswer.mappedAddress));
        // A helper that was slow and still gave nothing usable leaves the app only a short try.
        // With a budget of 7000 ms, a helper time of 3000 ms leaves 4000 ms and the app waits 750
        // ms; a helper time of 6400 ms leaves 600 ms, less than the short wait, and the query
        // gives up.
        if (helperMs >= kSlowHelperMs) {
            if (remaining < kStunShortWaitMs) {
                Logger::warning(
                    QStringLiteral("NAT Traversal: The helper's STUN request gave %1, and no time is left for a "
                                   "request from the app")
                        .arg(reason),
                    __FILE__, __LINE__);
                return false;
            }
            replyWaitMs = kStunShortWaitMs;
        }
        Logger::warning(
            QStringLiteral("NAT Traversal: The helper's STUN request gave %1, sending one from the app").arg(reason),
            __FILE__, __LINE__);
    }
    // The wait is capped by the time left but does not fall below 750 ms: with the normal 5000 ms
    // limit, 7000 ms left gives 5000, 3000 gives 3000 and 100 gives 750. A nearly spent budget can
    // therefore be overrun by this last try.
    return ownSocketQuery(host, stunPort, localPort, externalIp, externalPort,
                          std::min(replyWaitMs, std::max(remaining, kStunShortWaitMs)), resolutionError);
}

bool NatTraversalManager::ownSocketQuery(const QString& host, int stunPort, int localPort, QString* externalIp,
                                         int* externalPort, int waitMs, QString* resolutionError) {
    Logger::info(QStringLiteral("NAT Traversal: Using built-in STUN implementation"), __FILE__, __LINE__);
    QUdpSocket socket;
    // The request has to leave from localPort itself, since a NAT maps each local port separately
    // and another port would show another mapping.
    if (!socket.bind(QHostAddress::AnyIPv4, static_cast<quint16>(localPort))) {
        Logger::error(
            QStringLiteral("NAT Traversal: Failed to bind to port %1: %2").arg(localPort).arg(socket.errorString()),
            __FILE__, __LINE__);
        return false;
    }
    QHostAddress server(host);
    // An address text is parsed directly, while a name leaves no IPv4 protocol set and needs the
    // lookup. The lookup comes before the reply deadline is set, so it does not shorten waitMs,
    // but the stopwatch in performStunRequest() does count it.
    if (server.protocol() != QAbstractSocket::IPv4Protocol && !resolveIpv4(host, server, resolutionError)) return false;
    const QByteArray request = buildStunBindingRequest();
    if (request.isEmpty() || socket.writeDatagram(request, server, static_cast<quint16>(stunPort)) != request.size()) {
        Logger::error(QStringLiteral("NAT Traversal: Failed to send STUN request: %1").arg(socket.errorString()),
                      __FILE__, __LINE__);
        return false;
    }
    Logger::info(QStringLiteral("NAT Traversal: Sent STUN request to %1:%2").arg(server.toString()).arg(stunPort),
                 __FILE__, __LINE__);
    // Only the server's own answer to this request counts; anything else on the port is ignored until the limit.
    const QDeadlineTimer deadline(waitMs);
    // Each wait gets only the time that remains, so stray datagrams cannot prolong the query.
    while (!deadline.hasExpired() && socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
        while (socket.hasPendingDatagrams()) {
            QHostAddress sender;
            quint16 senderPort = 0;
            // pendingDatagramSize() returns -1 when there is no datagram, which must not become a
            // buffer size.
            QByteArray datagram(static_cast<qsizetype>(std::max<qint64>(socket.pendingDatagramSize(), 0)), '\0');
            const qint64 read = socket.readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
            if (read < 0) continue;
            datagram.truncate(static_cast<qsizetype>(read));
            if (sender.toIPv4Address() != server.toIPv4Address() || senderPort != stunPort) continue;
            // The sender check has dropped other hosts; this one drops the same server's late
            // answer to an earlier request, which carries another transaction id.
            if (!isAnswerTo(request, datagram)) continue;
            // Once the datagram is known to be the awaited answer, a failure to parse it ends the
            // query at once, as no better one is expected.
            if (!parseStunResponse(datagram, externalIp, externalPort)) {
                Logger::error(QStringLiteral("NAT Traversal: Failed to parse STUN response"), __FILE__, __LINE__);
                return false;
            }
            Logger::info(QStringLiteral("NAT Traversal: STUN successful, external address: %1:%2")
                             .arg(*externalIp)
                             .arg(*externalPort),
                         __FILE__, __LINE__);
            return true;
        }
    }
    Logger::error(QStringLiteral("NAT Traversal: Timeout waiting for STUN response: %1").arg(socket.errorString()),
                  __FILE__, __LINE__);
    return false;
}

// Blocks until the system's resolver answers. server is changed only on success, and error may be
// null.
bool NatTraversalManager::resolveIpv4(const QString& host, QHostAddress& server, QString* error) {
    const QHostInfo lookup = QHostInfo::fromName(host);
    if (lookup.error() != QHostInfo::NoError || lookup.addresses().isEmpty()) {
        Logger::warning(
            QStringLiteral("NAT Traversal: Failed to resolve STUN server %1: %2").arg(host, lookup.errorString()),
            __FILE__, __LINE__);
        if (error) *error = lookup.errorString();
        return false;
    }
    // Takes the first IPv4 address in the resolver's order, passing over IPv6 ones because the
    // querying socket is bound for IPv4.
    for (const auto& address : lookup.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            server = address;
            return true;
        }
    }
    if (error) *error = QStringLiteral("No IPv4 address among the %1 it resolves to").arg(lookup.addresses().size());
    Logger::warning(QStringLiteral("NAT Traversal: STUN server %1 resolves to no IPv4 address").arg(host), __FILE__,
                    __LINE__);
    return false;
}

bool NatTraversalManager::performStunRequest(int localPort, QString* externalIp, int* externalPort,
                                             const QString& operationMode) {
    QElapsedTimer stopwatch;
    stopwatch.start();
    int tried = 0;
    int resolutionFailures = 0;
    QString lastResolutionError;
    QString lastStunServer;
    for (std::size_t i = 0; i < stunServers.size(); ++i) {
        const auto& server = stunServers[i];
        // Each server gets what its predecessors left: after 5200 ms the next one has 1800 ms.
        const int remaining = kStunBudgetMs - static_cast<int>(stopwatch.elapsed());
        // The first server is tried whatever the clock says; later ones need at least 750 ms, so
        // after 6400 ms the walk stops.
        if (tried > 0 && remaining < kStunShortWaitMs) {
            Logger::warning(
                QStringLiteral("NAT Traversal: %1ms of budget left, not trying the remaining STUN server(s)")
                    .arg(remaining),
                __FILE__, __LINE__);
            break;
        }
        // Made anew for each server, so an earlier lookup failure is not counted twice.
        QString resolutionError;
        lastStunServer = server.host;
        ++tried;
        if (queryStunServer(server.host, server.port, localPort, externalIp, externalPort, remaining, &resolutionError))
            return true;
        // Only a failed lookup fills this text; a timeout, a failed bind or a failed send leaves
        // it empty.
        if (!resolutionError.isEmpty()) {
            ++resolutionFailures;
            lastResolutionError = resolutionError;
        }
        Logger::warning(QStringLiteral("NAT Traversal: STUN via %1:%2 failed%3")
                            .arg(server.host)
                            .arg(server.port)
                            .arg(i + 1 < stunServers.size() ? QStringLiteral(", trying the next server")
                                                            : QStringLiteral(" — no servers left")),
                        __FILE__, __LINE__);
    }
    // A network without name resolution is worth a report; unanswered requests are not.
    if (tried > 0 && resolutionFailures == tried && reportError) {
        // Reached only when each server tried failed at its lookup: two lookup failures and one
        // timeout make no report, nor does an empty server list. Servers skipped for lack of time
        // are not in the count.
        QMap<QString, QString> context{{QStringLiteral("stun_server"), lastStunServer},
                                       {QStringLiteral("error"), lastResolutionError},
                                       {QStringLiteral("candidates_tried"), QString::number(tried)}};
        if (!operationMode.isEmpty()) context.insert(QStringLiteral("operation_mode"), operationMode);
        reportError(STUN_SERVER_RESOLUTION_FAILED,
                    QStringLiteral("Failed to resolve any of %1 STUN server(s) (last error: %2)")
                        .arg(tried)
                        .arg(lastResolutionError),
                    context);
    }
    return false;
}

}  // namespace WireGuard
