/*
 * Turns the argument list into a HelperOptions, or into an error text and no result. parse works
 * in two stages: a loop pairs option names with values and stores them as text, then come the
 * checks and conversions that need the full set, such as --uid against --group. Fields that no
 * option touches keep their defaults. Nothing is printed here; main shows the error and the usage
 * text.
 */
#include "Helper/IPCListener/Common/HelperOptions.h"

#include <charconv>

#include "Helper/IPCListener/Win/PacketServices/StunServerList.h"
#include "Helper/IPCListener/Win/WireGuardProcess/WireGuardProgram.h"

namespace {

// The whole text must be a plain decimal number: "1000" gives 1000, while "1000x" stops at the x
// and "-1" fails at once, because from_chars takes no minus sign for an unsigned type.
std::optional<uid_t> parseUserId(const std::string& text) {
    uid_t value = 0;
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
    // (uid_t)-1 stands for "no user" in the system calls.
    if (problem != std::errc() || end != text.data() + text.size() || value == static_cast<uid_t>(-1)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<HelperOptions> HelperOptions::parse(const std::vector<std::string>& arguments, std::string& error) {
    HelperOptions options;
    // Kept as text until the loop ends, so the order of the options on the command line does not
    // matter.
    std::string wireguardGoPath;
    std::string stunServers;
    std::string allowedUser;
    bool groupGiven = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Help does not end the parse: an unknown option after it still gives an error.
        if (option == "--help" || option == "-h") {
            options.showHelp = true;
            continue;
        }
        std::string* target = nullptr;
        if (option == "--socket") {
            target = &options.settings.socketPath;
        } else if (option == "--log-dir") {
            target = &options.logDirectory;
        } else if (option == "--state-dir") {
            target = &options.settings.stateDirectory;
        } else if (option == "--group") {
            target = &options.settings.allowedGroup;
            groupGiven = true;
        } else if (option == "--uid") {
            target = &allowedUser;
        } else if (option == "--wireguard-go") {
            target = &wireguardGoPath;
        } else if (option == "--stun-servers") {
            target = &stunServers;
        } else {
            error = "unknown option: " + option;
            return std::nullopt;
        }
        // Refusing empty values is what lets the code after the loop read an empty string as "not
        // given". A value may begin with dashes: "--socket --uid" makes "--uid" the socket path.
        // When an option is repeated, the last value stays.
        if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
            error = "option " + option + " needs a value";
            return std::nullopt;
        }
        *target = arguments[++i];
    }
    if (!allowedUser.empty()) {
        options.settings.allowedUser = parseUserId(allowedUser);
        if (!options.settings.allowedUser) {
            error = "option --uid: not a user id: " + allowedUser;
            return std::nullopt;
        }
        // Tested through the flag and not the group text, so naming the default group explicitly
        // also counts as a conflict.
        if (groupGiven) {
            error = "options --group and --uid exclude each other";
            return std::nullopt;
        }
    }
    if (!stunServers.empty()) {
        options.stunServers = StunServerList::parse(stunServers, error);
        if (!options.stunServers) {
            error = "option --stun-servers: " + error;
            return std::nullopt;
        }
    }
    // Set on each successful parse, also when --wireguard-go was not given.
    options.settings.wireguardGoCommand =
        wireguardGoPath.empty() ? WireGuardProgram::defaultCommand() : WireGuardProgram::commandFor(wireguardGoPath);
    return options;
}

// The defaults are written out as text here, so a changed default, such as that of logDirectory,
// has to be changed here too.
std::string HelperOptions::usage() {
    return "Usage: QuillmereHelper [--socket PATH] [--log-dir DIR] [--state-dir DIR] [--group NAME | --uid UID]\n"
           "                       [--wireguard-go PATH] [--stun-servers HOST:PORT,...]\n"
           "  --socket PATH    command socket (default /run/quillmere/helper.sock)\n"
           "  --log-dir DIR    log directory (default /var/log/quillmere)\n"
           "  --state-dir DIR  state directory (default /var/lib/quillmere)\n"
           "  --group NAME     group whose members may send commands besides root (default quillmere)\n"
           "  --uid UID        the one user who may send commands besides root, in place of a group;\n"
           "                   the socket is that user's\n"
           "  --wireguard-go PATH\n"
           "                   userspace WireGuard program (absolute path), one process per tunnel; default\n"
           "                   quillmere-wireguard-go beside the helper, else the system's wireguard-go.\n"
           "                   A program named wireguard-go is started with -f, to stay in the foreground.\n"
           "  --stun-servers HOST:PORT,...\n"
           "                   STUN servers for STUN_BIND and the NAT type check; default: Stun/Servers of the\n"
           "                   deployment file ($QUILLMERE_DEPLOYMENT_FILE, else /etc/quillmere/deployment.ini),\n"
           "                   else a built-in list of public servers.\n"
           "SIGTERM or SIGINT stops the helper after it has removed its tunnels, routes and DNS settings.\n";
}
