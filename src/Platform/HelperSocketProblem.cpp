/*
 * Finds out why the helper's socket cannot be used by really connecting to it, then turns the
 * result into a translated sentence. diagnose maps the connection's errno to a Kind and, for a
 * permission error, compares the group database with the groups this process holds. describe needs
 * the same errno again, since the general message quotes it. find runs both in that order.
 */
#include "Platform/HelperSocketProblem.h"

#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "Os/GroupDatabase.h"
#include "Os/LocalSocketClient.h"
#include "Os/UserDatabase.h"

namespace HelperSocketProblem {
namespace {

constexpr std::chrono::milliseconds kConnectLimit{2000};

QString tr(const char* text) { return QCoreApplication::translate("HelperSocketProblem", text); }

QString userName() {
    const auto name = Os::UserDatabase::nameById(::getuid());
    return name ? QString::fromStdString(*name) : QStringLiteral("USER");
}

Kind refusal(const std::string& group) {
    const auto groupId = Os::GroupDatabase::groupIdByName(group);
    // If the group is unknown, or this process already holds it, membership cannot explain the
    // refusal, so no advice about groups is given.
    if (!groupId || Os::GroupDatabase::processHolds(*groupId)) return Kind::Refused;
    // The process lacks the group here. If the database lists the user as a member, the login is
    // older than the membership, because a process gets its groups at login.
    return Os::GroupDatabase::userBelongsTo(::getuid(), *groupId) ? Kind::NotInGroupInThisLogin : Kind::NotInGroup;
}

}  // namespace

Kind diagnose(const HelperServiceLocations& places, int& errorNumber) {
    Os::LocalSocketClient probe;
    // The probe is a local object, so this connection is not kept for later use.
    errorNumber = probe.connect(places.socketPath, kConnectLimit);
    switch (errorNumber) {
        case 0:
            return Kind::None;
        case EACCES:
        case EPERM:
            return refusal(places.group);
        case ENOENT:
            return Kind::Missing;
        case ECONNREFUSED:
            return Kind::NobodyListens;
        case EAGAIN:
            return Kind::NoAnswer;
        default:
            return Kind::Other;
    }
}

QString describe(Kind kind, const HelperServiceLocations& places, int errorNumber) {
    const QString group = QString::fromStdString(places.group);
    const QString socket = QString::fromStdString(places.socketPath);
    switch (kind) {
        case Kind::None:
            return {};
        case Kind::NotInGroup:
            // The group stands in the text twice, and arg replaces both occurrences of %1 with it.
            return tr("Your user is not in the group \"%1\", whose members may use Quillmere's helper service. "
                      "Installing the helper adds the user who approved it; an administrator can add you with "
                      "\"usermod -aG %1 %2\". Membership takes effect at your next login.")
                .arg(group, userName());
        case Kind::NotInGroupInThisLogin:
            return tr("Your user has been added to the group \"%1\", but this login began before that, so the helper "
                      "service does not let it in yet. Log out and back in (or restart the computer), then open "
                      "Quillmere again.")
                .arg(group);
        case Kind::Refused:
            return tr("The helper service's socket %1 refuses your user (permission denied).").arg(socket);
        case Kind::Missing:
            return tr("The helper service's socket %1 is missing: the helper service is not running.").arg(socket);
        case Kind::NobodyListens:
            return tr("Nothing answers on the helper service's socket %1: the helper service has stopped.").arg(socket);
        case Kind::NoAnswer:
            return tr("The helper service does not answer on its socket %1.").arg(socket);
        // Leaves the switch for the general message below, which is the only one that uses
        // errorNumber.
        case Kind::Other:
            break;
    }
    // Both values go into one arg call, so a "%2" inside the first value would not be taken for a
    // placeholder.
    return tr("The helper service's socket %1 cannot be opened: %2.")
        .arg(socket, QString::fromLocal8Bit(std::strerror(errorNumber)));
}

QString find(const HelperServiceLocations& places) {
    int errorNumber = 0;
    const Kind kind = diagnose(places, errorNumber);
    return describe(kind, places, errorNumber);
}

}  // namespace HelperSocketProblem
