#!/usr/bin/env bash
# Installs and starts the helper service from a build, through the program's own install command, when the
# installed helper is not this build's; says which of the two it found. The command runs from a copy of the build's
# programs signed with its lab, in a folder of root's alone: the helper beside it goes to /opt/quillmere and runs as
# a service. It installs only what the maker signed and leaves a helper that is this build's as it is.
# Needs root. Usage: scripts/install-helper-service.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/lab-sign.sh"
build_dir="$1"
installed_helper="${QUILLMERE_HELPER_INSTALL_DIR:-/opt/quillmere}/QuillmereHelper"
log_dir="${QUILLMERE_HELPER_LOG_DIR:-/var/log/quillmere}"

# An install writes a new file (another inode, another change time); a helper left as it was keeps both.
identity() { stat -c '%i %z' "$installed_helper" 2>/dev/null || true; }
before="$(identity)"

signed="$(mktemp -d)"
trap 'rm -rf "$signed"' EXIT
helper_programs=(QuillmereHelper quillmere-wireguard-go quillmere-helper-installer)
install -m 0755 "$build_dir/bin/Quillmere" "${helper_programs[@]/#/$build_dir/bin/}" "$signed/"
lab_sign "$build_dir" "$signed" "${helper_programs[@]}" ||
    echo "run: $build_dir has no signing lab (a build pinned to another root); the helper is not installed." >&2
# In root's own home: a caller's HOME (sudo -E) would have root write its log and settings into the user's.
env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME HOME="$(getent passwd root | cut -d: -f6)" \
    "$signed/Quillmere" --install-service

if [[ "$(identity)" == "$before" ]]; then
    echo "run: the helper service in $installed_helper is this build's; nothing to install or restart (logs in $log_dir)."
else
    echo "run: installed and started the helper service from $build_dir/bin as $installed_helper (logs in $log_dir)."
fi
