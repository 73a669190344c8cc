#!/usr/bin/env bash
# Runs Quillmere for a second desktop user of this machine as a device of its own, beside the one scripts/run.sh
# runs: in a network namespace of its own, linked to this machine as a second machine on its network would be, with
# a helper of its own, against the web service and deployment file of that run. A client's routes and DNS and a
# server's NAT stay in the namespace they were made in, so the two devices can be one person's server and client.
# Everything it makes (the namespace, the helper, their folders) ends with the program; the user's install stays, as
# scripts/run.sh leaves its own (scripts/uninstall.sh USER removes it).
# Needs root and a running scripts/run.sh whose service address other machines reach (QUILLMERE_SERVICE_HOST).
# Usage: scripts/run-second-device.sh USER
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [[ $(id -u) -ne 0 ]]; then
    echo "run: needs root (it makes a network namespace and runs a helper there); run it as root, e.g." \
        "sudo scripts/run-second-device.sh USER." >&2
    exit 1
fi
user="${1:-}"
if [[ -z "$user" || "$user" == root ]] || ! id "$user" >/dev/null 2>&1; then
    echo "run: name the desktop user the second device runs for: scripts/run-second-device.sh USER." >&2
    exit 1
fi
source "$here/lab-run.sh"
first_pid="" first_start="" first_user="" display=""
[[ -s "$lab_run_record" ]] && read -r first_pid first_start first_user display _ <"$lab_run_record"
if [[ -z "$first_pid" || "$(process_start "$first_pid")" != "$first_start" ]]; then
    echo "run: no scripts/run.sh runs; start it first (in a terminal of its own), then this." >&2
    exit 1
fi
# On the caller's display (a desktop session of the user's own), else on the run's.
display="${DISPLAY:-$display}"
if [[ "$user" == "$first_user" ]]; then
    echo "run: scripts/run.sh runs Quillmere for $user already; name another user." >&2
    exit 1
fi
deployment="${QUILLMERE_DEPLOYMENT_FILE:-/etc/quillmere/deployment.ini}"
service_host="$(sed -n 's|^Production=https://\([^:/]*\).*|\1|p' "$deployment")"
if [[ "$service_host" =~ ^(127\.|localhost$) ]]; then
    echo "run: the web service is on $service_host, which another device cannot reach. Quit scripts/run.sh and" \
        "start it again with an address of this machine, e.g. sudo QUILLMERE_SERVICE_HOST=$(hostname -I |
            awk '{ print $1 }') scripts/run.sh." >&2
    exit 1
fi
ca="$(sed -n 's|^ExtraCaCertificates=||p' "$deployment")"
build_dir="${QUILLMERE_BUILD_DIR:-$here/../build}"

# The link between this machine and the device's namespace: a /30 of 172.29.0.0/16 of its own per user.
uid="$(id -u "$user")"
namespace="quillmere-$user"
outside="qmd$uid" inside="qmd${uid}n"
slot=$((uid % 16384 * 4))
outside_address="172.29.$((slot / 256)).$((slot % 256 + 1))" inside_address="172.29.$((slot / 256)).$((slot % 256 + 2))"
# A device whose script was killed, and so did not remove its link, may still be going away: its namespace lives
# on, nameless, until its last process has gone, and the link with it. Making the link again meanwhile fails, so
# wait (a bounded time) for it to go.
link_wait="${QUILLMERE_OLD_LINK_WAIT_SECONDS:-120}"
if ip link show "$outside" >/dev/null 2>&1; then
    echo "run: the link $outside of a second device for $user that ended is still going away; waiting up to" \
        "${link_wait}s for it." >&2
    for _ in $(seq $((link_wait * 10))); do ip link show "$outside" >/dev/null 2>&1 || break; sleep 0.1; done
    if ip link show "$outside" >/dev/null 2>&1; then
        echo "run: the link $outside is still there after ${link_wait}s: a process of the earlier second device" \
            "still runs, or something else made it. Remove it (ip link delete $outside), then run this again." >&2
        exit 1
    fi
fi
if ! ip netns add "$namespace" 2>/dev/null; then
    echo "run: the network namespace $namespace is there already: a second device runs for $user, or one that" \
        "was killed left it (ip netns delete $namespace)." >&2
    exit 1
fi
# The device's own folders: the helper's state, logs, socket, WireGuard sockets and resolver file.
folder="/run/quillmere-device-$user"
helper_pid=""
made_wireguard_folder=""
made_link=""
end_device() {
    if [[ -n "$helper_pid" ]]; then
        kill "$helper_pid" 2>/dev/null || true
        wait "$helper_pid" 2>/dev/null || true
    fi
    # The link would go only with the namespace, which can outlive the device's last process by minutes (seen
    # after a connected client ended); the next start needs the link's name.
    if [[ -n "$made_link" ]]; then ip link delete "$outside" 2>/dev/null || true; fi
    ip netns delete "$namespace" 2>/dev/null || true
    rm -rf "$folder"
    [[ -n "$made_wireguard_folder" ]] && rmdir /run/wireguard 2>/dev/null
    return 0
}
trap end_device EXIT
ip link add "$outside" type veth peer name "$inside" netns "$namespace"
made_link=yes
ip address add "$outside_address/30" dev "$outside"
ip link set "$outside" up
ip -n "$namespace" link set lo up
ip -n "$namespace" address add "$inside_address/30" dev "$inside"
ip -n "$namespace" link set "$inside" up
ip -n "$namespace" route add default via "$outside_address"

install -d -m 0711 "$folder"
install -d -m 0700 "$folder/state" "$folder/wireguard"
# The helper and its logs answer the user's uid alone, never a group: a gid given to the user's steps stays with
# what they leave running (a browser the program opened, a service the session bus started) after the device ends,
# and, freed, would be handed to the next device's group, whose helper its holders could then command.
install -d -m 0750 "$folder/log"
setfacl -m "u:$uid:r-x" "$folder/log"
install -d -m 0755 "$folder/socket"
install -m 0644 /etc/resolv.conf "$folder/resolv.conf"
# The namespace's view of /run/wireguard and /etc/resolv.conf is the device's own (bound over them in its own mount
# namespace); the place to bind over must be there. Where /etc/resolv.conf is a link (systemd-resolved's), the file it
# names is bound over, and that file is the one the helper manages, never the machine's systemd-resolved.
[[ -d /run/wireguard ]] || { mkdir -m 0700 /run/wireguard; made_wireguard_folder=yes; }
resolver_path="$(realpath -e /etc/resolv.conf)"
in_namespace=(ip netns exec "$namespace" bash -c 'mount --bind "$1" /run/wireguard && mount --bind "$2" "$3" &&
    export QUILLMERE_RESOLV_CONF="$3" && shift 3 && exec "$@"' bash "$folder/wireguard" "$folder/resolv.conf"
    "$resolver_path")

"$here/install-for-user.sh" "$user" "$build_dir" >/dev/null
[[ -n "$ca" ]] && "$here/trust-lab-ca.sh" "$user" "$ca"
program="$(getent passwd "$user" | cut -d: -f6)/.local/share/Ombrel/Quillmere/current/Quillmere"

# The installed helper, which the maker signed.
helper="${QUILLMERE_HELPER_INSTALL_DIR:-/opt/quillmere}/QuillmereHelper"
export QUILLMERE_HELPER_SOCKET="$folder/socket/helper.sock" QUILLMERE_HELPER_LOG_DIR="$folder/log"
# In a session of its own: Ctrl-C in this terminal ends the program, which resets its tunnels through the helper
# as it quits; the helper ends after it. Each step execs the next: $! is the helper.
"${in_namespace[@]}" setsid "$helper" --socket "$QUILLMERE_HELPER_SOCKET" --uid "$uid" --state-dir "$folder/state" \
    --log-dir "$QUILLMERE_HELPER_LOG_DIR" >>"$folder/log/helper.out" 2>&1 &
helper_pid=$!
for _ in $(seq 300); do [[ -S "$QUILLMERE_HELPER_SOCKET" ]] && break; sleep 0.1; done
if [[ ! -S "$QUILLMERE_HELPER_SOCKET" ]]; then
    echo "run: the second device's helper did not start:" >&2
    cat "$folder/log/helper.out" >&2
    exit 1
fi

echo "run: second device for $user in the network namespace $namespace ($inside_address, this machine at" \
    "$outside_address), its helper on $QUILLMERE_HELPER_SOCKET (logs in $QUILLMERE_HELPER_LOG_DIR)."
echo "run: starting Quillmere as $user on display $display against https://$service_host; quit it from its window" \
    "or with Ctrl-C."
"${in_namespace[@]}" "$here/run-in-session.sh" "$user" "$display" "$program"
