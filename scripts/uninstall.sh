#!/usr/bin/env bash
# Stops and removes what scripts/run.sh installed: the helper service and its files, the web service's folder and
# the deployment file, and, for the desktop user who called this (sudo's or pkexec's caller, as run.sh takes
# them) and root, or for the users named, the per-user install, its settings, the link handler and the lab CA in their
# browsers. The group quillmere goes only when nobody else is in it. The ports a killed helper kept reserved go back;
# IP forwarding stays as it is: a server turned it on for its clients, and something else may need it. Reads the
# same variables as run.sh for moved places.
# Needs root. Usage: scripts/uninstall.sh [USER...]
set -euo pipefail
source "$(dirname "$0")/as-user.sh"
if [[ $(id -u) -ne 0 ]]; then
    echo "uninstall: needs root (the helper service and its files are root's); run it as root," \
        "e.g. sudo scripts/uninstall.sh." >&2
    exit 1
fi

users=("$@")
if [[ ${#users[@]} -eq 0 ]]; then
    caller="${SUDO_USER:-}"
    if [[ -z "$caller" && -n "${PKEXEC_UID:-}" ]]; then caller="$(id -nu "$PKEXEC_UID")"; fi
    # And root's own: run.sh runs the helper's install command as root, which logs in root's home.
    users=("${caller:-root}")
    [[ "${users[0]}" == root ]] || users+=(root)
fi

install_dir="${QUILLMERE_HELPER_INSTALL_DIR:-/opt/quillmere}"
unit_dir="${QUILLMERE_SYSTEMD_UNIT_DIR:-/etc/systemd/system}"
state_dir="${QUILLMERE_HELPER_STATE_DIR:-/var/lib/quillmere}"
log_dir="${QUILLMERE_HELPER_LOG_DIR:-/var/log/quillmere}"
socket="${QUILLMERE_HELPER_SOCKET:-/run/quillmere/helper.sock}"
group="${QUILLMERE_HELPER_GROUP:-quillmere}"
polkit_action="${QUILLMERE_POLKIT_ACTION_DIR:-/usr/share/polkit-1/actions}/app.quillmere.install-helper.policy"
# The rule that lets the group start and stop the helper.
polkit_rule="${QUILLMERE_POLKIT_RULES_DIR:-/etc/polkit-1/rules.d}/50-quillmere-helper.rules"
service_dir="${QUILLMERE_SERVICE_DIR:-/var/lib/quillmere-service}"
deployment="${QUILLMERE_DEPLOYMENT_FILE:-/etc/quillmere/deployment.ini}"
helper="$install_dir/QuillmereHelper"
unit="quillmere-helper.service"

# The helper: through systemd where it is PID 1; elsewhere (a container) the program started it directly, and it
# is a process of root's whose program is the installed file itself (its device and inode): a user's process can
# show the helper's path for its program from a mount namespace of its own, or run the installed file as itself.
systemd=""
[[ -d /run/systemd/system && -e "$unit_dir/$unit" ]] && command -v systemctl >/dev/null && systemd=yes
[[ -z "$systemd" ]] || systemctl disable --now "$unit" 2>/dev/null || true
# Whether the process is gone within the seconds given.
gone_within() {
    local pid="$1" tenths=$(($2 * 10))
    while ((tenths-- > 0)); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    ! kill -0 "$pid" 2>/dev/null
}
if installed="$(stat -L -c '%d:%i' "$helper" 2>/dev/null)"; then
    for process in /proc/[0-9]*; do
        [[ "$(stat -L -c '%d:%i' "$process/exe" 2>/dev/null)" == "$installed" &&
            "$(stat -c '%u' "$process" 2>/dev/null)" == 0 ]] || continue
        pid="${process#/proc/}"
        echo "uninstall: stopping the helper (process $pid)."
        kill -TERM "$pid" 2>/dev/null || continue
        # It stops its tunnels first; one that does not stop in time is killed.
        gone_within "$pid" 10 && continue
        echo "uninstall: the helper (process $pid) did not stop in 10 s; killing it." >&2
        kill -KILL "$pid" 2>/dev/null || continue
        gone_within "$pid" 5 || echo "uninstall: the helper (process $pid) still runs." >&2
    done
fi
# A helper that had to be killed kept its ports out of the ephemeral pool: those it added to
# net.ipv4.ip_local_reserved_ports are on record in its network state ("Reserved...Ports=BOOT_ID LIST"), and go back
# now, before the record goes with the state folder. Only those: other reservations stay, and a record of an earlier
# boot names none (a reboot empties the kernel's list).
give_back_recorded_ports() {
    local -A recorded=()
    local boot line range first last port current kept="" start="" previous=""
    boot="$(cat /proc/sys/kernel/random/boot_id 2>/dev/null)" || return 0
    [[ -r "$state_dir/network.state" ]] || return 0
    while IFS= read -r line; do
        [[ "$line" == ReservedListenPorts=* || "$line" == ReservedNatPorts=* ]] || continue
        [[ "${line#*=}" == "$boot "* ]] || continue
        for range in $(tr ',' ' ' <<<"${line#*=$boot }"); do
            [[ "$range" =~ ^([0-9]{1,5})(-([0-9]{1,5}))?$ ]] || continue
            first=$((10#${BASH_REMATCH[1]}))
            last=$((10#${BASH_REMATCH[3]:-${BASH_REMATCH[1]}}))
            for ((port = first; port <= last; port++)); do recorded[$port]=1; done
        done
    done <"$state_dir/network.state"
    ((${#recorded[@]} > 0)) || return 0
    current="$(sysctl -n net.ipv4.ip_local_reserved_ports)" || return 0
    # The kernel lists its ranges in order; what is left of each is written back as ranges.
    for range in $(tr ',' ' ' <<<"$current"); do
        first="${range%-*}" last="${range#*-}" start=""
        for ((port = first; port <= last + 1; port++)); do
            if ((port <= last)) && [[ -z "${recorded[$port]:-}" ]]; then
                [[ -n "$start" ]] || start=$port
                previous=$port
            elif [[ -n "$start" ]]; then
                kept+="${kept:+,}$start$([[ "$previous" == "$start" ]] || echo "-$previous")"
                start=""
            fi
        done
    done
    if sysctl -q -w net.ipv4.ip_local_reserved_ports="$kept"; then
        echo "uninstall: the ports the helper had reserved are back in the ephemeral pool."
    else
        echo "uninstall: the ports the helper had reserved stay reserved until the next reboot." >&2
    fi
}
give_back_recorded_ports
rm -f "$unit_dir/$unit" "$unit_dir/multi-user.target.wants/$unit"
[[ -z "$systemd" ]] || systemctl daemon-reload
rm -rf "$install_dir" "$state_dir" "$log_dir" "$service_dir"
# Folders that may hold other things than ours go only when empty.
rm -f "$polkit_action" "$polkit_rule" "$socket" "$deployment"
for folder in "$(dirname "$socket")" "$(dirname "$deployment")"; do
    if [[ -d "$folder" ]]; then rmdir --ignore-fail-on-non-empty "$folder"; fi
done
echo "uninstall: the helper service, its files and the web service's folder $service_dir are removed."

for user in "${users[@]}"; do
    home="$(getent passwd "$user" | cut -d: -f6)"
    # The session the program kept in the user's keyring ("authToken" and "refreshToken" of "Quillmere"), through
    # the user's session bus, as the user; the file it keeps otherwise goes with ~/.local/share/Ombrel below. A
    # locked keyring would ask for its password, so it is left to the person, with what to do. A user who has no
    # keyring (none in their home, none running) hears nothing of one: asking the bus would start one for nothing.
    keyring_help="in $user's session: secret-tool clear server Quillmere (or delete the \"Quillmere\" entries in Passwords and Keys)"
    bus="/run/user/$(id -u "$user")/bus"
    if [[ -S "$bus" ]]; then
        as_user "$user" env -i PATH=/usr/bin:/bin HOME="$home" DBUS_SESSION_BUS_ADDRESS="unix:path=$bus" bash -eu -c '
            if [[ ! -d ~/.local/share/keyrings ]] && ! gdbus call --session --dest org.freedesktop.DBus \
                --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner \
                org.freedesktop.secrets 2>/dev/null | grep -q true; then
                exit 0
            fi
            secrets=(gdbus call --session --dest org.freedesktop.secrets)
            if ! found="$("${secrets[@]}" --object-path /org/freedesktop/secrets \
                --method org.freedesktop.Secret.Service.SearchItems "{\"server\": \"Quillmere\"}" 2>&1)"; then
                echo "uninstall: no keyring of $1 answers ($(tr "\n" " " <<<"$found")); if one holds the session," \
                    "remove it $2." >&2
                exit 0
            fi
            # The answer is (unlocked items, locked items).
            for item in $(grep -o "/org/freedesktop/secrets/[[:alnum:]_/]*" <<<"${found%%]*}"); do
                "${secrets[@]}" --object-path "$item" --method org.freedesktop.Secret.Item.Delete >/dev/null
            done
            if grep -q "/org/freedesktop/secrets/" <<<"${found#*]}"; then
                echo "uninstall: the keyring of $1 is locked and holds the session; unlock it and remove it $2." >&2
            else
                echo "uninstall: the keyring of $1 holds no session of Quillmere now."
            fi
        ' bash "$user" "$keyring_help"
    elif as_user "$user" env -i PATH=/usr/bin:/bin HOME="$home" test -d "$home/.local/share/keyrings"; then
        echo "uninstall: $user has no session bus now, so their keyring cannot be reached; if it holds Quillmere's" \
            "session, remove it $keyring_help." >&2
    fi
    # In the home only as its owner, who can change it at any moment; so too in the runtime folder and the
    # temporary folder the program was given (run.sh passes on the caller's TMPDIR).
    as_user "$user" env -i PATH=/usr/bin:/bin HOME="$home" bash -eu -c '
        rm -rf ~/.local/share/Ombrel ~/.config/Ombrel ~/.cache/Ombrel ~/.config/Quillmere \
            ~/.local/share/applications/quillmere.desktop ~/.config/autostart/quillmere.desktop "$1/Quillmere"
        # Earlier versions logged into the shared temporary folder: the folder goes where this user made it, and
        # never where another user did.
        shared="$2/Quillmere"
        if [[ $(id -u) -ne 0 && -O "$shared" && ! -L "$shared" ]]; then rm -rf "$shared" || true; fi
        for list in ~/.config/mimeapps.list ~/.local/share/applications/mimeapps.list; do
            [[ -f "$list" ]] || continue
            sed -i "/^x-scheme-handler\/quillmere=/d" "$list"
            # A list that held only the link handler (the program made it) goes: nothing but headers is left.
            if ! grep -qv "^\(\[.*\]\)\?[[:space:]]*\$" "$list"; then rm -f "$list"; fi
        done
        for database in ~/.pki/nssdb ~/.mozilla/firefox/*/; do
            if [[ -e "${database%/}/cert9.db" ]]; then
                certutil -D -d "sql:${database%/}" -n "Quillmere Lab CA" 2>/dev/null || true
            fi
        done
    ' bash "/run/user/$(id -u "$user")" "${TMPDIR:-/tmp}"
    # A listed member only: the group may be the user's primary one, which gpasswd cannot take ("not a member").
    if [[ "$user" != root ]] && getent group "$group" | cut -d: -f4 | tr ',' '\n' | grep -qx -- "$user"; then
        gpasswd -d "$user" "$group" >/dev/null
    fi
    echo "uninstall: $user's install, settings, link handler and lab CA are removed."
done

# Others may be in the group (another person on this machine, the test suite's users while it runs): they keep it.
if getent group "$group" >/dev/null; then
    gid="$(getent group "$group" | cut -d: -f3)"
    members="$(
        {
            getent group "$group" | cut -d: -f4 | tr ',' '\n'
            getent passwd | awk -F: -v gid="$gid" '$4 == gid { print $1 }'
        } | grep -v '^$' | sort -u | paste -sd, || true
    )"
    if [[ -z "$members" ]]; then
        groupdel "$group"
        echo "uninstall: the group $group is removed."
    else
        echo "uninstall: the group $group stays: its members are $members (gpasswd -d USER $group, then groupdel $group)."
    fi
fi
