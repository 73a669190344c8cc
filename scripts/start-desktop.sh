#!/usr/bin/env bash
# Installs this build for the desktop user who called run.sh (sudo's or pkexec's caller) in their data folder,
# installs and starts the helper service from the build when the installed one is not its own, then runs the
# installed Quillmere as that user in their session, on DISPLAY: the caller's own display, or a virtual display (Xvfb) started there when the caller has none.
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
program="$("$here/install-for-user.sh" "$user" "$build_dir")"
[[ -n "${QUILLMERE_LAB_CA:-}" ]] && "$here/trust-lab-ca.sh" "$user" "$QUILLMERE_LAB_CA"

"$here/install-helper-service.sh" "$build_dir"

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
