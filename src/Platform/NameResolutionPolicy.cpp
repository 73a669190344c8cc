/*
 * Sends name lookups to the tunnel's DNS servers in one of two ways, through systemd-resolved or
 * by replacing the resolver file, and undoes it later. The state file holds which way was taken,
 * and for the file also its path and what stood there before. remove goes by this record and not
 * by the current settings, so another process can undo what an earlier one did. A record is in
 * place before the system is changed and is cleared once the change is undone or found not to be
 * the helper's to undo.
 */
#include "Platform/NameResolutionPolicy.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "Os/AtomicFile.h"
#include "Os/Resolvectl.h"
#include "Os/ResolverConfigFile.h"
#include "Os/SystemToolPath.h"
#include "Platform/SystemNetworkState.h"

namespace {

constexpr const char* kPolicyKey = "NameResolutionPolicy";
constexpr const char* kResolverFilePathKey = "ResolverFilePath";
constexpr const char* kResolverFileOriginalKey = "ResolverFileOriginal";
// The trailing space parts the prefix from the link name: "resolved wg0" is cut back to "wg0" by
// remove.
constexpr const char* kResolvedPolicyPrefix = "resolved ";
constexpr const char* kResolverFilePolicy = "file";
constexpr const char* kBackupFileName = "resolv.conf.original";
constexpr mode_t kBackupFileMode = 0600;
// The first line of every resolver file the helper writes: removal puts the original back only over a
// file that still carries it, and never over what someone else wrote since.
constexpr const char* kManagedFileMarker =
    "# QuillmereHelper: every lookup goes to the tunnel's DNS servers while the tunnel runs.\n";

using Snapshot = Os::ResolverConfigFile::Snapshot;

bool isIpAddress(const std::string& text) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

std::string joined(const std::vector<std::string>& servers, const std::string& separator) {
    std::string text;
    for (const auto& server : servers) text += (text.empty() ? "" : separator) + server;
    return text;
}

std::string managedContent(const std::vector<std::string>& servers) {
    std::string content = kManagedFileMarker;
    for (const auto& server : servers) content += "nameserver " + server + "\n";
    return content;
}

// The returned text is parsed again in removeResolverFile, so both have to change together.
std::string describeOriginal(const Snapshot& snapshot) {
    switch (snapshot.kind) {
        case Snapshot::Kind::Absent:
            return "absent";
        case Snapshot::Kind::SymbolicLink:
            return "link " + snapshot.linkTarget;
        case Snapshot::Kind::Regular: {
            char mode[8];
            // The mode is written in octal, so 0644 becomes "regular 644".
            std::snprintf(mode, sizeof(mode), "%o", static_cast<unsigned>(snapshot.mode));
            return std::string("regular ") + mode;
        }
    }
    return {};
}

bool linkExists(const std::string& link) {
    struct stat status {};
    return ::stat(("/sys/class/net/" + link).c_str(), &status) == 0;
}

}  // namespace

NameResolutionPolicy::Settings NameResolutionPolicy::Settings::detect(const std::string& stateDirectory) {
    const char* resolverFile = std::getenv("QUILLMERE_RESOLV_CONF");
    // An absolute path here wins even where systemd-resolved runs, and leaves the resolvectl path
    // empty. A relative path is ignored.
    if (resolverFile != nullptr && *resolverFile == '/') return {stateDirectory, resolverFile, {}};
    if (Os::Resolvectl::resolvedRunning()) {
        return {stateDirectory, Os::ResolverConfigFile::kDefaultPath, Os::SystemToolPath::resolve("resolvectl")};
    }
    return {stateDirectory, Os::ResolverConfigFile::kDefaultPath, {}};
}

// state_ is built from settings_ because the parameter has been moved from by then; this needs
// settings_ to be declared before state_.
NameResolutionPolicy::NameResolutionPolicy(Os::ICommandRunner& runner, Settings settings)
    : runner_(runner),
      settings_(std::move(settings)),
      state_(SystemNetworkState::stateFilePath(settings_.stateDirectory)) {}

bool NameResolutionPolicy::add(const std::string& link, const std::vector<std::string>& servers, std::string& message) {
    if (servers.empty()) {
        message = "No DNS servers to send lookups to.";
        return false;
    }
    // All servers are checked before anything is recorded or changed, so one bad entry leaves the
    // system as it was.
    for (const auto& server : servers) {
        if (!isIpAddress(server)) {
            message = "Refusing DNS server that is not an IP address: " + server;
            return false;
        }
    }
    // Only the file way is given the servers; the resolved way works on the link alone.
    const bool added = usesResolved() ? addResolved(link, message) : addResolverFile(servers, message);
    if (added) message = "Every lookup goes to " + joined(servers, ";") + ".";
    return added;
}

bool NameResolutionPolicy::addResolved(const std::string& link, std::string& message) {
    std::string error;
    if (!state_.write(kPolicyKey, kResolvedPolicyPrefix + link, error)) {
        message = "Could not record the name resolution policy rule (" + error + ").";
        return false;
    }
    const Os::Resolvectl resolvectl(runner_, settings_.resolvectlPath);
    std::string output;
    if (!resolvectl.routeAllLookups(link, output)) {
        // The failed call may have changed part of the link's settings, so they are reverted
        // before the record is dropped.
        resolvectl.revertLink(link, output);
        forget();
        message = "Could not write the name resolution policy rule (" + output + ").";
        return false;
    }
    resolvectl.flushCaches(output);
    return true;
}

bool NameResolutionPolicy::addResolverFile(const std::vector<std::string>& servers, std::string& message) {
    std::string error;
    // When the file way is already on record the original is saved too. Capturing again would
    // store the helper's own text as the original.
    if (state_.read(kPolicyKey) != kResolverFilePolicy && !saveOriginalResolverFile(error)) {
        forget();
        message = "Could not save the resolver configuration " + settings_.resolverFilePath + " (" + error + ").";
        return false;
    }
    const std::string& path = settings_.resolverFilePath;
    if (!Os::ResolverConfigFile::replace(path, managedContent(servers), error)) {
        std::string ignored;
        // Undoes the saved record by the normal removal. Its message is discarded so that the
        // caller gets the write error.
        removeResolverFile(ignored);
        message = "Could not write the name resolution policy rule to " + path + " (" + error + ").";
        return false;
    }
    return true;
}

bool NameResolutionPolicy::saveOriginalResolverFile(std::string& error) {
    const auto original = Os::ResolverConfigFile::capture(settings_.resolverFilePath, error);
    if (!original) return false;
    // Only a regular file has content to back up; a link is described by its target and an absent
    // file by a word.
    if (original->kind == Snapshot::Kind::Regular &&
        !Os::AtomicFile::write(backupPath(), original->content, kBackupFileMode, error)) {
        return false;
    }
    // The rule itself goes on record last: a record of it always comes with its original.
    return state_.write(kResolverFilePathKey, settings_.resolverFilePath, error) &&
           state_.write(kResolverFileOriginalKey, describeOriginal(*original), error) &&
           state_.write(kPolicyKey, kResolverFilePolicy, error);
}

bool NameResolutionPolicy::remove(std::string& message) {
    message.clear();
    const auto policy = state_.read(kPolicyKey);
    // Without a record there is nothing to undo, which counts as success with an empty message.
    if (!policy) return true;
    if (policy->rfind(kResolvedPolicyPrefix, 0) == 0) {
        return removeResolved(policy->substr(std::string(kResolvedPolicyPrefix).size()), message);
    }
    return removeResolverFile(message);
}

bool NameResolutionPolicy::removeResolved(const std::string& link, std::string& message) {
    // The record may name the resolved way while the present settings do not use it; the tool is
    // then looked up afresh.
    const std::string tool = usesResolved() ? settings_.resolvectlPath : Os::SystemToolPath::resolve("resolvectl");
    const Os::Resolvectl resolvectl(runner_, tool);
    std::string output;
    // A link that is gone took its DNS settings with it.
    if (!resolvectl.revertLink(link, output) && linkExists(link)) {
        message = "Could not remove the name resolution policy rule (" + output + ").";
        return false;
    }
    resolvectl.flushCaches(output);
    forget();
    message = "Removed the name resolution policy rule.";
    return true;
}

bool NameResolutionPolicy::removeResolverFile(std::string& message) {
    // Only the file this helper is configured with is ever written: the record could name any path.
    const std::string& path = settings_.resolverFilePath;
    const auto recordedPath = state_.read(kResolverFilePathKey);
    if (recordedPath && *recordedPath != path) {
        forget();
        message = "Left " + *recordedPath + " as it is: it is not the resolver file " + path + " the helper manages.";
        return true;
    }
    // A missing entry becomes an empty text, which matches none of the known forms and ends in the
    // "no record" failure below.
    const std::string original = state_.read(kResolverFileOriginalKey).value_or("");
    const auto current = Os::ResolverConfigFile::read(path);
    // rfind from position 0 can match only at the start. A read that gives nothing is treated like
    // a file without the marker.
    if (!current || current->rfind(kManagedFileMarker, 0) != 0) {
        forget();
        message = "Left " + path + " as it is: it changed after the helper wrote it.";
        return true;
    }
    Snapshot snapshot;
    if (original.rfind("link ", 0) == 0) {
        snapshot.kind = Snapshot::Kind::SymbolicLink;
        snapshot.linkTarget = original.substr(5);
    } else if (original.rfind("regular ", 0) == 0) {
        const auto content = Os::ResolverConfigFile::read(backupPath());
        if (!content) {
            // The record stays, here and at the failures below, so a later remove can try again.
            message = "Could not remove the name resolution policy rule (the saved " + path + " is missing).";
            return false;
        }
        snapshot.kind = Snapshot::Kind::Regular;
        snapshot.content = *content;
        // The digits start at offset 8, after "regular ": "regular 644" gives 0644. The mask keeps
        // the permission and special bits and drops any file type bits.
        snapshot.mode = static_cast<mode_t>(std::strtoul(original.c_str() + 8, nullptr, 8) & 07777);
    } else if (original != "absent") {
        message = "Could not remove the name resolution policy rule (no record of the original " + path + ").";
        return false;
    }
    std::string error;
    if (!Os::ResolverConfigFile::restore(path, snapshot, error)) {
        message = "Could not remove the name resolution policy rule (" + error + ").";
        return false;
    }
    forget();
    message = "Restored the resolver configuration " + path + ".";
    return true;
}

// The policy key goes first, the reverse of the order of saving, so an interruption here does not
// leave a policy on record without its original.
void NameResolutionPolicy::forget() {
    std::string ignored;
    state_.remove(kPolicyKey, ignored);
    state_.remove(kResolverFilePathKey, ignored);
    state_.remove(kResolverFileOriginalKey, ignored);
    ::unlink(backupPath().c_str());
}

std::string NameResolutionPolicy::backupPath() const { return settings_.stateDirectory + "/" + kBackupFileName; }
