#!/usr/bin/env bash
# Installs what is missing, builds, and starts what the system has so far: the helper daemon.
# Needs root (the helper changes the machine's network for its tunnels).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
build_dir="${QUILLMERE_BUILD_DIR:-$top/build}"
helper="$build_dir/bin/QuillmereHelper"

if [[ $(id -u) -ne 0 ]]; then
    echo "run: QuillmereHelper needs root; run this script as root." >&2
    exit 1
fi
# Members of this group may send the helper commands; root always may.
groupadd -f quillmere

socket="${QUILLMERE_HELPER_SOCKET:-/run/quillmere/helper.sock}"
echo
echo "run: starting QuillmereHelper on $socket (logs in /var/log/quillmere, state in /var/lib/quillmere)."
echo "run: the desktop program and the development web service are not built yet; the helper"
echo "run: answers its commands on the socket until you press Ctrl-C."
# STUN servers: QUILLMERE_STUN_SERVERS (host:port,...), else Stun/Servers of the deployment file, else the
# built-in public list. docs/nat-lab.md shows a lab with coturn to point it at.
stun_option=()
if [[ -n "${QUILLMERE_STUN_SERVERS:-}" ]]; then
    stun_option=(--stun-servers "$QUILLMERE_STUN_SERVERS")
fi
exec "$helper" --socket "$socket" --log-dir /var/log/quillmere --state-dir /var/lib/quillmere "${stun_option[@]}"
