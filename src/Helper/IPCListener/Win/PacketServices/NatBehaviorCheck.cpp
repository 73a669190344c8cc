/*
 * Classifies a NAT by sending up to four STUN requests from one local socket and comparing the
 * mapped addresses that come back. checkNatBehavior settles the local port and the server, or
 * tries several servers in turn, and checkWithServer does the work for each. The first answer
 * names the server's other address, on which the remaining three tests depend. An empty
 * mappedAddress stands for "no answer" throughout, and the behaviour and filtering words are
 * derived from which answers are empty and which are equal.
 */
#include "Helper/IPCListener/Win/PacketServices/NatBehaviorCheck.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <random>

#include "Helper/IPCListener/Win/PacketServices/StunClient.h"
#include "Helper/IPCListener/Win/PacketServices/StunMessage.h"
#include "Helper/IPCListener/Win/PacketServices/StunTransaction.h"
#include "Utils/CoreLogger.h"

namespace {

// With the number of draws below, the largest remainder is 16382, so the highest port is 49152 +
// 16382 = 65534 and the sum fits 16 bits.
constexpr std::uint16_t kFirstDynamicPort = 49152;
constexpr std::uint16_t kDynamicPortDraws = 16383;

// Orders the servers and draws local ports; two checks may run at once.
class CheckRandom {
public:
    // The static is built once, on first use, even when two threads arrive together, and all
    // checks then share its generator.
    static CheckRandom& instance() {
        static CheckRandom random;
        return random;
    }
    std::uint16_t localPort() {
        std::lock_guard lock(mutex_);
        return static_cast<std::uint16_t>(kFirstDynamicPort + generator_() % kDynamicPortDraws);
    }
    // Returns a permutation of 0 to count - 1, so a check that walks it never tries the same list
    // entry twice.
    std::vector<std::size_t> order(std::size_t count) {
        std::vector<std::size_t> indices(count);
        std::iota(indices.begin(), indices.end(), 0);
        std::lock_guard lock(mutex_);
        std::shuffle(indices.begin(), indices.end(), generator_);
        return indices;
    }

private:
    CheckRandom() : generator_(std::random_device{}()) {}
    // Guards generator_, whose state changes with every draw.
    std::mutex mutex_;
    std::mt19937 generator_;
};

std::string orNil(const std::string& text) { return text.empty() ? "nil" : text; }

}  // namespace

NatBehaviorCheck::NatBehaviorCheck(std::vector<StunEndpoint> servers) : servers_(std::move(servers)) {}

NatCheckResult NatBehaviorCheck::checkNatBehavior(const std::optional<StunEndpoint>& server,
                                                  std::uint16_t localPort) const {
    const std::uint16_t port = localPort != 0 ? localPort : CheckRandom::instance().localPort();
    if (server) return checkWithServer(*server, port);
    NatCheckResult result;
    // The untouched result carries the two UNKNOWN words and an empty address.
    if (servers_.empty()) return result;
    const auto order = CheckRandom::instance().order(servers_.size());
    for (std::size_t i = 0; i < std::min(order.size(), kServersTried); ++i) {
        const StunEndpoint& candidate = servers_[order[i]];
        result = checkWithServer(candidate, port);
        // Only the behaviour decides whether to go on; a filtering word found without it does not
        // end the search. When no candidate gives a behaviour, the result of the last one tried is
        // returned.
        if (result.behavior != "BEHAVIOR_UNKNOWN") return result;
        CoreLogger::info("[STUN] " + candidate.host + " gave no usable result, trying another server", "", 0);
    }
    return result;
}

// Runs the tests against one server. When the socket cannot be opened or bound, or the name has no
// IPv4 address, the result keeps its UNKNOWN words, which makes checkNatBehavior move on to the
// next candidate.
NatCheckResult NatBehaviorCheck::checkWithServer(const StunEndpoint& server, std::uint16_t localPort) const {
    CoreLogger::info("[STUN] Checking NAT behavior and filtering with server: " + server.host + ":" +
                         std::to_string(server.port) + ", localPort=" + std::to_string(localPort),
                     "", 0);
    NatCheckResult result;
    Os::UdpSocket socket;
    if (socket.open() != 0 || socket.bind("0.0.0.0", localPort) != 0) return result;
    const std::string serverAddress = StunClient::resolveIpv4Host(server.host);
    if (serverAddress.empty()) return result;

    // The plain request is the yardstick for the others. Without an answer, both references below
    // stay empty, the other tests are skipped and the words stay UNKNOWN.
    TestAnswer base;
    runStunTest(socket, StunMessage::buildStunBindingRequest(false, false), serverAddress, server.port, serverAddress,
                server.port, base);
    const std::string& baseMapped = base.mappedAddress;
    const StunEndpoint& other = base.otherAddress;
    // "a.b.c.d:40000" gives "a.b.c.d"; an empty mapping has no colon and gives an empty text.
    result.externalIP = baseMapped.substr(0, baseMapped.find(':'));

    // A change request is answered from the server's other address or port, which only OTHER-ADDRESS tells;
    // without it an answer could not be told from a forgery, so the change tests are not run.
    TestAnswer changeIp;
    TestAnswer changePort;
    TestAnswer otherAddress;
    if (!other.host.empty()) {
        runStunTest(socket, StunMessage::buildStunBindingRequest(true, false), serverAddress, server.port, other.host,
                    server.port, changeIp);
        runStunTest(socket, StunMessage::buildStunBindingRequest(false, true), serverAddress, server.port,
                    serverAddress, other.port, changePort);
        // This test has to come last. Sending to other.host opens an address-dependent NAT filter
        // for that host, and an answer to the change-IP request would then get through and be
        // mistaken for FILTERING_EIF. Without a base mapping there would be nothing to compare, so
        // it is skipped.
        if (!baseMapped.empty()) {
            runStunTest(socket, StunMessage::buildStunBindingRequest(false, false), other.host, other.port, other.host,
                        other.port, otherAddress);
        }
    }
    for (TestAnswer* answer : {&changeIp, &changePort, &otherAddress}) {
        // The server did not in fact answer from elsewhere.
        if (!base.sourceAddress.empty() && answer->sourceAddress == base.sourceAddress &&
            answer->sourcePort == base.sourcePort) {
            // Clearing the mapping makes the test count as unanswered below. This matters when
            // OTHER-ADDRESS repeats the server's own address: the answer then passes the source
            // check but says nothing about the NAT.
            answer->mappedAddress.clear();
        }
    }
    // Gives the local port back, since the next candidate binds the same one.
    socket.close();

    // Equal mappings mean the NAT kept one public port for both destinations: 40000 and 40000 give
    // EIM, 40000 and 40001 give SYM. If the other address did not answer, the mapping from the
    // change-port test is compared instead, and the NOOTHER words mark that.
    if (!baseMapped.empty() && !otherAddress.mappedAddress.empty()) {
        result.behavior = baseMapped == otherAddress.mappedAddress ? "BEHAVIOR_EIM" : "BEHAVIOR_SYM";
    } else if (!baseMapped.empty() && !changePort.mappedAddress.empty()) {
        result.behavior = baseMapped == changePort.mappedAddress ? "BEHAVIOR_NOOTHER_EIM" : "BEHAVIOR_NOOTHER_SYM";
    }
    // Goes from the loosest filter to the strictest. An answer from an address never sent to means
    // EIF, one from only a new port means ADF, and neither means APDF. The last needs a known
    // other address, because otherwise the change tests never ran and their silence proves
    // nothing.
    if (!changeIp.mappedAddress.empty()) {
        result.filtering = "FILTERING_EIF";
    } else if (!changePort.mappedAddress.empty()) {
        result.filtering = "FILTERING_ADF";
    } else if (!other.host.empty()) {
        result.filtering = "FILTERING_APDF";
    }
    CoreLogger::info("[STUN] RESULT: base=" + orNil(baseMapped) + " changeIP=" + orNil(changeIp.mappedAddress) +
                         " changePort=" + orNil(changePort.mappedAddress) +
                         " otherAddr=" + orNil(otherAddress.mappedAddress) + " behavior=" + result.behavior +
                         " filtering=" + result.filtering + " externalIP=" + result.externalIP,
                     "", 0);
    return result;
}

// Leaves the answer untouched when nothing arrives, so the caller can ignore the return value and
// look for empty fields. True does not promise a mapping, as the response may lack that attribute.
bool NatBehaviorCheck::runStunTest(Os::UdpSocket& socket, const std::vector<std::uint8_t>& request,
                                   const std::string& destinationAddress, std::uint16_t destinationPort,
                                   const std::string& expectedAddress, std::uint16_t expectedPort, TestAnswer& answer) {
    const auto received = StunTransaction::run(socket, request, destinationAddress, destinationPort, expectedAddress,
                                               expectedPort, kTestTimeout);
    if (!received) return false;
    answer.sourceAddress = received->sourceAddress;
    answer.sourcePort = received->sourcePort;
    StunMessage::parseStunAttributes(received->bytes.data(), received->bytes.size(), answer.mappedAddress,
                                     answer.otherAddress);
    return true;
}
