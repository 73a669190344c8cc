/*
 * Runs real helper daemons in test namespaces and talks to them over their sockets, with one
 * framed request on each connection. startHelper gives every helper numbered paths of its own and
 * polls ask() until the daemon replies, and askAs runs the same ask() on a thread with other
 * credentials. Failures to get a reply come back as text in angle brackets, so a comparison with
 * the expected reply fails and shows the reason. The remaining functions make keys, pick values
 * out of UAPI text and read process states from /proc.
 */
#include "HelperTunnelFixture.h"

#include <signal.h>
#include <sodium.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "IPC/PipeFrame.h"
#include "KeyPair.h"
#include "Os/UnixSocketConnection.h"

namespace QuillmereTest {
namespace {

// Interface creation waits for the tunnel process, up to 10 s for each of its ten names; STUN waits for the server.
constexpr auto kReplyLimit = std::chrono::seconds(120);
constexpr auto kHelperStartLimit = std::chrono::seconds(15);

// sodium_bin2hex also writes a terminating null, so the buffer is one longer than the digits and
// loses that character afterwards: a 32-byte key takes 65 characters and ends up as 64.
std::string hex(const std::vector<std::uint8_t>& key) {
    std::string text(2 * key.size() + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), key.data(), key.size());
    text.pop_back();
    return text;
}

// The buffer is sized for a 32-byte key, which gives 44 characters, and the terminating null is
// cut off by the resize.
std::string base64(const std::vector<std::uint8_t>& key) {
    std::string text(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

}  // namespace

TunnelKeys makeTunnelKeys() {
    KeyPair pair = generateKeyPair();
    // WireGuard keeps private keys clamped and reads them back so.
    pair.privateKey[0] &= 248;
    // Clears the highest bit and sets the one below it: 0xFF becomes 0x7F and 0x00 becomes 0x40.
    // The public key needs no change, because X25519 clamps the private key in the same way when
    // it multiplies.
    pair.privateKey[31] = (pair.privateKey[31] & 127) | 64;
    return {hex(pair.privateKey), hex(pair.publicKey), base64(pair.privateKey), base64(pair.publicKey)};
}

// The key has to begin a line or follow "CONFIGURATION " in a reply, so asking for "port" does not
// find "listen_port=51820". It goes into the pattern unescaped, so it must not hold characters
// that are special in regular expressions.
std::string uapiValue(const std::string& text, const std::string& key) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex("(^|\n|CONFIGURATION )" + key + "=([^\n]*)"))) return {};
    return match[2];
}

std::string uapiPeerSection(const std::string& text, const std::string& publicKeyHex) {
    const std::string start = "public_key=" + publicKeyHex + "\n";
    const auto begin = text.find(start);
    if (begin == std::string::npos) return {};
    // The search starts behind the peer's own key line, or the section would end where it begins.
    // The last peer has no successor, so its section runs to the end of the text.
    const auto end = text.find("public_key=", begin + start.size());
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

void HelperTunnelFixture::SetUp() {
    NetworkNamespaceFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // sodium_init returns 1 when the library is already initialised, as in every test after the
    // first of a process, and only a negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
}

HelperTunnelFixture::Helper HelperTunnelFixture::startHelper(const std::string& networkNamespace,
                                                             const std::vector<std::string>& extraArguments,
                                                             const std::string& stateDirectory) {
    Helper helper;
    helper.networkNamespace = networkNamespace;
    const std::string base = scratchDirectory() + "/helper" + std::to_string(helpersStarted_++);
    helper.socketPath = base + ".sock";
    helper.logDirectory = base + "-log";
    helper.stateDirectory = stateDirectory.empty() ? base + "-state" : stateDirectory;
    // An existing directory is accepted with its contents, which is how a later helper finds the
    // state of an earlier one.
    std::filesystem::create_directories(helper.stateDirectory);
    std::vector<std::string> argv{QUILLMERE_HELPER_PATH, "--socket",    helper.socketPath,    "--log-dir",
                                  helper.logDirectory,   "--state-dir", helper.stateDirectory};
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    helper.processId = start(networkNamespace, argv, base + ".out");
    // Until the socket accepts connections ask() returns an error text, which simply counts as not
    // ready yet.
    EXPECT_TRUE(waitUntil([&] { return ask(helper, "PING") == "PONG"; }, kHelperStartLimit))
        << "the helper does not answer: " << readTextFile(base + ".out");
    return helper;
}

std::string HelperTunnelFixture::askAs(const Helper& helper, uid_t uid, const std::string& request) const {
    std::string reply;
    // The raw system calls change the credentials of this one thread only, not of the whole test.
    std::thread([&] {
        // The groups have to change before the user, because a thread that is no longer root may
        // not change them.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
            ::syscall(SYS_setresgid, kMemberGroupId, kMemberGroupId, kMemberGroupId) != 0 ||
            ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
            reply = "<cannot drop privileges>";
            return;
        }
        reply = ask(helper, request);
    }).join();
    return reply;
}

std::string HelperTunnelFixture::ask(const Helper& helper, const std::string& request) const {
    std::string error;
    auto connection = Os::UnixSocketConnection::connectTo(helper.socketPath, error);
    if (!connection) return "<" + error + ">";
    const std::u16string wide(request.begin(), request.end());
    if (connection->writeAll(PipeFrame::encode(wide), kReplyLimit).status != Os::UnixSocketConnection::Status::Ok) {
        return "<write failed>";
    }
    // The header has a fixed size and tells the length of the payload, so the payload is read in a
    // second step of exactly that size.
    std::string header(PipeFrame::kHeaderBytes, '\0');
    if (connection->readExact(header.data(), header.size(), kReplyLimit).status !=
        Os::UnixSocketConnection::Status::Ok) {
        return "<no reply>";
    }
    std::string payload(PipeFrame::readLength(header), '\0');
    if (connection->readExact(payload.data(), payload.size(), kReplyLimit).status !=
        Os::UnixSocketConnection::Status::Ok) {
        return "<short reply>";
    }
    const std::u16string reply = PipeFrame::decodeText(payload);
    return std::string(reply.begin(), reply.end());
}

std::string HelperTunnelFixture::helperLog(const Helper& helper) const {
    std::string log;
    std::error_code ignored;
    // With an error code a missing log directory gives an empty loop instead of an exception. The
    // files are joined in directory order, which is not necessarily the order of time.
    for (const auto& entry : std::filesystem::directory_iterator(helper.logDirectory, ignored)) {
        log += readTextFile(entry.path());
    }
    return log;
}

std::vector<pid_t> HelperTunnelFixture::childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // pid (comm) state ppid ...: the command name may hold blanks and parentheses, so read after the last ')'.
        const std::string stat = readTextFile(entry.path().string() + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        pid_t parentId = 0;
        fields >> state >> parentId;
        if (parentId == parent && state != 'Z') children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

bool HelperTunnelFixture::isAlive(pid_t processId) {
    const std::string stat = readTextFile("/proc/" + std::to_string(processId) + "/stat");
    const auto close = stat.rfind(')');
    // In "42 (sh) S 1" the state letter stands two places behind the parenthesis. A zombie counts
    // as not alive: it has ended and only waits for its parent to collect it.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace QuillmereTest
