// The helper's UAPI path with 250 peers against a real quillmere-wireguard-go: a full SET_CONFIGURATION,
// an incremental change of one peer, and a GET_CONFIGURATION. Runs as root, in network and mount
// namespaces of its own, so that its tunnel and control socket touch nothing of the machine.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <filesystem>
#include <memory>

#include "IsolatedHelper.h"
#include "KeyPair.h"

namespace {

constexpr int kPeers = 250;
constexpr int kChangedPeer = 137;

// sodium_bin2hex writes two digits per byte and a closing NUL, hence the extra character, dropped
// afterwards: a 32-byte key needs 65 characters and yields 64.
std::string hex(const std::vector<std::uint8_t>& key) {
    std::string text(2 * key.size() + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), key.data(), key.size());
    text.pop_back();
    return text;
}

// One helper and one tunnel shared by the three benchmarks, made on the first call of instance().
// What one benchmark configures is still there for the next, so each sets the state it depends on.
class TunnelUnderTest {
public:
    static TunnelUnderTest& instance() {
        static TunnelUnderTest tunnel;
        return tunnel;
    }

    std::string problem;

    std::u16string request(const std::u16string& text) { return helper_.request(text); }

    std::u16string fullConfiguration() const { return u"SET_CONFIGURATION utun0\n" + configurationLines(u""); }
    // Still lists all 250 peers; two such requests differ only in the extra address of peer
    // kChangedPeer.
    std::u16string incrementalConfiguration(const std::u16string& changedAddress) const {
        return u"SET_INCREMENTAL_CONFIGURATION utun0\n" + configurationLines(changedAddress);
    }

private:
    TunnelUnderTest() {
        problem = helper_.problem();
        if (!problem.empty()) return;
        privateKey_ = hex(generateKeyPair().privateKey);
        for (int index = 0; index < kPeers; ++index) peerKeys_.push_back(hex(generateKeyPair().publicKey));
        // The reply must name utun0 because the request texts have that name written in.
        if (request(u"CREATE_INTERFACE") != u"INTERFACE_CREATED utun0") problem = "cannot create the tunnel";
    }

    std::u16string configurationLines(const std::u16string& changedAddress) const {
        std::string text = "private_key=" + privateKey_ + "\nlisten_port=51820\n";
        for (int index = 0; index < kPeers; ++index) {
            const std::string address = "10.98." + std::to_string(index / 200) + "." + std::to_string(index % 200 + 1);
            text += "public_key=" + peerKeys_[index] + "\nallowed_ip=" + address + "/32\n";
            // The changed peer keeps its usual address and gets this one as a second allowed_ip;
            // an empty changedAddress leaves it like the others.
            if (index == kChangedPeer && !changedAddress.empty()) {
                text += "allowed_ip=" + std::string(changedAddress.begin(), changedAddress.end()) + "\n";
            }
        }
        return std::u16string(text.begin(), text.end());
    }

    IsolatedHelper helper_;
    std::string privateKey_;
    std::vector<std::string> peerKeys_;
};

bool ready(benchmark::State& state, TunnelUnderTest& tunnel) {
    if (!tunnel.problem.empty()) state.SkipWithError(tunnel.problem.c_str());
    return tunnel.problem.empty();
}

void BM_SetConfiguration250Peers(benchmark::State& state) {
    auto& tunnel = TunnelUnderTest::instance();
    if (!ready(state, tunnel)) return;
    const auto request = tunnel.fullConfiguration();
    for (auto _ : state) {
        if (tunnel.request(request) != u"CONFIGURATION_SET") state.SkipWithError("SET_CONFIGURATION failed");
    }
}

void BM_IncrementalOnePeerChange250Peers(benchmark::State& state) {
    auto& tunnel = TunnelUnderTest::instance();
    if (!ready(state, tunnel)) return;
    // Two requests sent in turn, because repeating a single one would change nothing after its
    // first round.
    const std::u16string requests[] = {tunnel.incrementalConfiguration(u"10.97.0.1/32"),
                                       tunnel.incrementalConfiguration(u"10.97.0.2/32")};
    // Leaves the tunnel with the second address, so the first timed request, requests[0], is
    // already a real change.
    tunnel.request(requests[1]);
    std::size_t next = 0;
    for (auto _ : state) {
        if (tunnel.request(requests[next]) != u"CONFIGURATION_SET") state.SkipWithError("incremental change failed");
        next = 1 - next;
    }
}

void BM_GetConfiguration250Peers(benchmark::State& state) {
    auto& tunnel = TunnelUnderTest::instance();
    if (!ready(state, tunnel)) return;
    // Loads the 250 peers outside the timed loop, so the reply has the same peers whichever
    // benchmarks ran before.
    tunnel.request(tunnel.fullConfiguration());
    for (auto _ : state) {
        const auto reply = tunnel.request(u"GET_CONFIGURATION utun0");
        if (reply.size() < 100) state.SkipWithError("GET_CONFIGURATION failed");
        benchmark::DoNotOptimize(reply);
    }
}

}  // namespace

BENCHMARK(BM_SetConfiguration250Peers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IncrementalOnePeerChange250Peers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetConfiguration250Peers)->Unit(benchmark::kMillisecond);
