#!/usr/bin/env bash
# Installs what is missing, builds, installs and starts the helper service and runs Quillmere.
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

"$top/scripts/start-desktop.sh" "$build_dir"
