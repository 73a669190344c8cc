#!/usr/bin/env bash
# Installs this build for the desktop user who called run.sh (sudo's or pkexec's caller) in their data folder,
# installs and starts the helper service from there, then runs the installed Quillmere as that user in their
# session, on DISPLAY: the caller's own display, or a virtual display (Xvfb) started there when the caller has none.
# Needs root. Usage: scripts/start-desktop.sh BUILD_DIR USER DISPLAY
set -euo pipefail
build_dir="$1"
user="$2"
display="$3"

if [[ "$user" == root ]]; then
    echo "run: no desktop user called this script (sudo or pkexec); Quillmere runs as root." >&2
else
    # Members of this group may send the helper commands.
    group="${QUILLMERE_HELPER_GROUP:-quillmere}"
    if ! id -nG "$user" | tr ' ' '\n' | grep -qx "$group"; then
        echo "run: adding $user to the group $group (takes effect for this run and the next sign-in)."
        usermod -aG "$group" "$user"
    fi
fi
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lab-sign.sh"
program="$("$here/install-for-user.sh" "$user" "$build_dir")"
[[ -n "${QUILLMERE_LAB_CA:-}" ]] && "$here/trust-lab-ca.sh" "$user" "$QUILLMERE_LAB_CA"

# The program's own install command, run from a copy of the build's programs signed with its lab, in a folder
# of root's alone: the helper beside it goes to /opt/quillmere and runs as a service. It installs only what the
# maker signed; the installed program finds it up to date.
echo "run: installing and starting the helper service from $build_dir/bin (logs in ${QUILLMERE_HELPER_LOG_DIR:-/var/log/quillmere})."
signed="$(mktemp -d)"
helper_programs=(QuillmereHelper quillmere-wireguard-go quillmere-helper-installer)
install -m 0755 "$build_dir/bin/Quillmere" "${helper_programs[@]/#/$build_dir/bin/}" "$signed/"
lab_sign "$build_dir" "$signed" "${helper_programs[@]}" ||
    echo "run: $build_dir has no signing lab (a build pinned to another root); the helper is not installed." >&2
# In root's own home: a caller's HOME (sudo -E) would have root write its log and settings into the user's.
env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME HOME="$(getent passwd root | cut -d: -f6)" \
    "$signed/Quillmere" --install-service || installed=$?
rm -rf "$signed"
[[ "${installed:-0}" -eq 0 ]] || exit "$installed"

xvfb_pid=""
if [[ "$display" != "${DISPLAY:-}" ]]; then
    echo "run: no display; starting Quillmere under Xvfb on $display."
    # In a session of its own: Ctrl-C in this terminal ends the program first, then the display it draws on.
    setsid Xvfb "$display" -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    trap '[[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true' EXIT
    for _ in $(seq 50); do [[ -e "/tmp/.X11-unix/X${display#:}" ]] && break; sleep 0.1; done
    shown_on="(virtual display)"
else
    shown_on="(display $display)"
fi
echo "run: starting Quillmere as $user $shown_on; quit it from its window or with Ctrl-C."
"$here/run-in-session.sh" "$user" "$display" "$program"
