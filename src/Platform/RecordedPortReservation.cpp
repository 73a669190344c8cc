/*
 * Adds ports to the kernel's reserved list and takes them out again, with a matching record in the
 * state file. Both directions read the list afresh, work out the change with ReservedPortList and
 * write the whole list back. Their steps run in opposite order: reserving records first and then
 * changes the list, releasing changes the list first and then shortens the record. An interruption
 * thus leaves too much on record rather than too little.
 */
#include "Platform/RecordedPortReservation.h"

#include "Os/SysctlValue.h"

namespace {

constexpr const char* kReservedPortsParameter = "net.ipv4.ip_local_reserved_ports";
constexpr const char* kBootIdParameter = "kernel.random.boot_id";
constexpr int kFirstPort = 1;
constexpr int kLastPort = 65535;

}  // namespace

RecordedPortReservation::RecordedPortReservation(Os::ICommandRunner& runner, Os::StateFile state, std::string key)
    : runner_(runner), state_(std::move(state)), key_(std::move(key)) {}

RecordedPortReservation::Outcome RecordedPortReservation::reserve(int first, int last,
                                                                  std::optional<std::string>& found,
                                                                  std::string& error) {
    const Os::SysctlValue reservedPorts(runner_, kReservedPortsParameter);
    const auto current = reservedPorts.read(error);
    // Set before the check, so the caller gets the list as it was before any change, or nothing
    // when the read failed.
    found = current;
    if (!current) return Outcome::Failed;
    const ReservedPortList::Ranges wanted{{first, last}};
    const auto listed = ReservedPortList::parse(*current);
    // With 5000-5010 wanted and 5003-5004 listed, 5000-5002 and 5005-5010 are lacking. Only those
    // are added to the record; 5003-5004 may be someone else's.
    const auto lacking = ReservedPortList::without(wanted, listed);
    const auto onRecord = recorded();
    if (lacking.empty()) {
        // Nothing needs adding, so the record tells whose ports these are; one wanted port on
        // record is enough for Reserved.
        return ReservedPortList::common(wanted, onRecord).empty() ? Outcome::ReservedByOthers : Outcome::Reserved;
    }
    // On record first: a crash between the two steps leaves a record of ports that are free, never the other way.
    if (!record(ReservedPortList::joined(onRecord, lacking), error)) return Outcome::Failed;
    // A write replaces the kernel's whole list, so the ports already listed must be written along
    // with the new ones.
    if (!reservedPorts.write(ReservedPortList::format(ReservedPortList::joined(listed, lacking)), error)) {
        // The new ports were not reserved, so the earlier record is put back. The separate string
        // keeps the reason for the failed write in error.
        std::string ignored;
        record(onRecord, ignored);
        return Outcome::Failed;
    }
    return Outcome::Reserved;
}

bool RecordedPortReservation::release(const ReservedPortList::Ranges& ports, std::string& error) {
    const auto onRecord = recorded();
    // Asked for 100-200 with 150-160 on record, this gives back 150-160 and leaves other listed
    // ports in place.
    const auto giving = ReservedPortList::common(ports, onRecord);
    if (giving.empty()) return true;
    const Os::SysctlValue reservedPorts(runner_, kReservedPortsParameter);
    const auto current = reservedPorts.read(error);
    // Ports that could not be given back stay on record for the next start or the uninstall.
    if (!current ||
        !reservedPorts.write(
            ReservedPortList::format(ReservedPortList::without(ReservedPortList::parse(*current), giving)), error)) {
        return false;
    }
    return record(ReservedPortList::without(onRecord, giving), error);
}

bool RecordedPortReservation::releaseLeftOvers(Os::ICommandRunner& runner, const Os::StateFile& state,
                                               std::string& message) {
    bool released = true;
    message.clear();
    for (const char* key : {kListenPortsKey, kNatPortsKey}) {
        RecordedPortReservation reservation(runner, state, key);
        // Taken before the release, which removes the record that the message describes.
        const std::string ports = ReservedPortList::format(reservation.recorded());
        std::string error;
        if (ports.empty()) {
            // None, or a record of an earlier boot, whose reboot emptied the kernel's list.
            if (state.read(key)) released = reservation.record({}, error) && released;
            continue;
        }
        // The full port range makes release pick everything on record under this key.
        const bool done = reservation.release({{kFirstPort, kLastPort}}, error);
        message +=
            std::string(message.empty() ? "" : "; ") +
            (done ? "Gave back the reserved ports " + ports
                  : "Could not give back the reserved ports " + ports + " (" + error + "); keeping them on record");
        released = released && done;
    }
    return released;
}

std::string RecordedPortReservation::bootId() const {
    std::string ignored;
    return Os::SysctlValue(runner_, kBootIdParameter).read(ignored).value_or("");
}

ReservedPortList::Ranges RecordedPortReservation::recorded() const {
    const std::string value = state_.read(key_).value_or("");
    const auto space = value.find(' ');
    // The value reads "boot id, space, ports". A record without a space or from another boot
    // counts as no ports.
    if (space == std::string::npos || value.substr(0, space) != bootId()) return {};
    return ReservedPortList::parse(value.substr(space + 1));
}

bool RecordedPortReservation::record(const ReservedPortList::Ranges& ports, std::string& error) const {
    // An empty set removes the key, so no entry without ports is left behind.
    return ports.empty() ? state_.remove(key_, error)
                         : state_.write(key_, bootId() + " " + ReservedPortList::format(ports), error);
}
