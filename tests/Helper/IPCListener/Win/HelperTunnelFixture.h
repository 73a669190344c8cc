#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "NetworkNamespaceFixture.h"
#include "ReadFile.h"

namespace QuillmereTest {

// How long a helper may take to bring a tunnel up or answer through it, on a loaded machine.
constexpr auto kTunnelLimit = std::chrono::seconds(15);

// A WireGuard key pair in the two text forms: hexadecimal for the UAPI, Base64 for wg.
struct TunnelKeys {
    std::string privateHex;
    std::string publicHex;
    std::string privateBase64;
    std::string publicBase64;
};
TunnelKeys makeTunnelKeys();

// The value of the first key=value line of a UAPI text; empty when there is none.
std::string uapiValue(const std::string& text, const std::string& key);
// The lines of one peer in a UAPI get reply, from its public_key line to the next peer's. wireguard-go lists
// peers in no fixed order.
std::string uapiPeerSection(const std::string& text, const std::string& publicKeyHex);
// Whether the text holds the part.
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Real QuillmereHelper daemons in test namespaces, each with its own /var/run/wireguard, driven over
// their command sockets.
class HelperTunnelFixture : public NetworkNamespaceFixture {
protected:
    struct Helper {
        std::string networkNamespace;
        pid_t processId = -1;
        std::string socketPath;
        std::string logDirectory;
        std::string stateDirectory;
    };

    void SetUp() override;

    // Starts the helper in the namespace and waits until it answers PING. A state directory given here can be
    // handed to a later helper, as after a crash; by default each helper has one of its own.
    Helper startHelper(const std::string& networkNamespace, const std::vector<std::string>& extraArguments = {},
                       const std::string& stateDirectory = {});
    // One request on a connection of its own; the reply, or "<...>" saying why there is none.
    std::string ask(const Helper& helper, const std::string& request) const;
    // The same from a user other than root whose group is kMemberGroup: for a helper started with
    // "--group" kMemberGroup, a member. The scratch directory must let that user pass (0711).
    std::string askAs(const Helper& helper, uid_t uid, const std::string& request) const;

    static constexpr const char* kMemberGroup = "nogroup";
    static constexpr gid_t kMemberGroupId = 65534;
    // Every line the helper has logged so far.
    std::string helperLog(const Helper& helper) const;
    // Ids of the helper's live (not zombie) child processes.
    static std::vector<pid_t> childrenOf(pid_t parent);
    static bool isAlive(pid_t processId);

private:
    int helpersStarted_ = 0;
};

}  // namespace QuillmereTest
