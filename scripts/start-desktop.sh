#!/usr/bin/env bash
# Installs this build for the desktop user who called run.sh (sudo's or pkexec's caller) in their data folder,
# installs and starts the helper service from there, then runs the installed Quillmere as that user, on their
# display or, without one, on a virtual display (Xvfb).
# Needs root. Usage: scripts/start-desktop.sh BUILD_DIR
set -euo pipefail
build_dir="$1"

user="${SUDO_USER:-}"
if [[ -z "$user" && -n "${PKEXEC_UID:-}" ]]; then user="$(id -nu "$PKEXEC_UID")"; fi
if [[ -z "$user" || "$user" == root ]]; then
    echo "run: no desktop user called this script (sudo or pkexec); Quillmere runs as root." >&2
    user=root
elif ! id -nG "$user" | tr ' ' '\n' | grep -qx quillmere; then
    # Members of this group may send the helper commands.
    echo "run: adding $user to the group quillmere (takes effect for this run and the next sign-in)."
    usermod -aG quillmere "$user"
fi
home="$(getent passwd "$user" | cut -d: -f6)"
uid="$(id -u "$user")"
group="$(id -g "$user")"

# The per-user install the program updates itself in: the build's files in current/, the updater beside it
# and a packages folder for downloads, all the user's own. current/ is replaced whole, never file by file.
install_root="$home/.local/share/Ombrel/Quillmere"
echo "run: installing Quillmere for $user into $install_root/current."
# Made by the user, so that no folder on the way belongs to root.
setpriv --reuid="$uid" --regid="$group" --init-groups -- mkdir -p "$install_root/packages"
rm -rf "$install_root/current.new" "$install_root/current.old"
install -d -o "$uid" -g "$group" "$install_root/current.new"
install -o "$uid" -g "$group" "$build_dir/bin/Quillmere" "$build_dir/bin/QuillmereHelper" \
    "$build_dir/bin/quillmere-wireguard-go" "$install_root/current.new/"
install -o "$uid" -g "$group" "$build_dir/bin/Update" "$install_root/Update.new"
# Signed with the build's signing lab, as the package tool signs a release: the installed program installs and
# repairs its helper only from files the maker signed.
lab="$build_dir/update-signing-lab"
if [[ -f "$lab/maker.key" ]]; then
    for name in Quillmere QuillmereHelper quillmere-wireguard-go; do
        openssl cms -sign -binary -md sha256 -in "$install_root/current.new/$name" -signer "$lab/maker.pem" \
            -inkey "$lab/maker.key" -certfile "$lab/root.pem" -outform DER -out "$install_root/current.new/$name.p7s"
    done
    chown "$uid:$group" "$install_root/current.new/"*.p7s
else
    echo "run: $build_dir has no signing lab (a build pinned to another root); the installed program cannot repair its helper." >&2
fi
mv "$install_root/Update.new" "$install_root/Update"
[[ -d "$install_root/current" ]] && mv "$install_root/current" "$install_root/current.old"
mv "$install_root/current.new" "$install_root/current"
rm -rf "$install_root/current.old"
program="$install_root/current/Quillmere"

# The program's own install command, run from the build: the helper beside it goes to /opt/quillmere and runs
# as a service. The installed program finds it up to date; an update's helper is installed only when signed.
echo "run: installing and starting the helper service from $build_dir/bin (logs in /var/log/quillmere)."
"$build_dir/bin/Quillmere" --install-service

xvfb_pid=""
display="${DISPLAY:-}"
if [[ -z "$display" ]]; then
    display=":$((90 + $$ % 400))"
    echo "run: no display; starting Quillmere under Xvfb on $display."
    Xvfb "$display" -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    trap '[[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true' EXIT
    for _ in $(seq 50); do [[ -e "/tmp/.X11-unix/X${display#:}" ]] && break; sleep 0.1; done
    shown_on="(virtual display)"
else
    shown_on="(display $display)"
fi
runtime="/run/user/$uid"
[[ -d "$runtime" ]] || runtime=""

echo "run: starting Quillmere as $user $shown_on; quit it from its window or with Ctrl-C."
setpriv --reuid="$uid" --regid="$group" --init-groups -- \
    env -i PATH=/usr/bin:/bin HOME="$home" USER="$user" DISPLAY="$display" \
    ${runtime:+XDG_RUNTIME_DIR="$runtime"} ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} \
    ${QUILLMERE_DEBUG:+QUILLMERE_DEBUG="$QUILLMERE_DEBUG"} \
    ${QUILLMERE_DEPLOYMENT_FILE:+QUILLMERE_DEPLOYMENT_FILE="$QUILLMERE_DEPLOYMENT_FILE"} "$program"
