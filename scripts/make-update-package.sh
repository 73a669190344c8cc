#!/usr/bin/env bash
# Builds a signed update package of the current build with the development build's lab signing CA, and adds its
# entry to the feed file. Usage: scripts/make-update-package.sh [OUTDIR] (default build/update-packages)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build"
lab="$build/update-signing-lab"
out="${1:-$build/update-packages}"
cmake --build "$build" --parallel 3 --target Quillmere QuillmereHelper quillmere-wireguard-go QuillmereUpdater
version="$(sed -n 's/^project(Quillmere VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")"
mkdir -p "$out"
"$top/tools/update-signing/make-update-package.py" \
    --cert "$lab/maker.pem" --key "$lab/maker.key" --root "$lab/root.pem" \
    --add "$build/bin/Quillmere" --add "$build/bin/QuillmereHelper" --add "$build/bin/quillmere-wireguard-go" \
    --updater "$build/bin/Update" \
    --out "$out/Quillmere-$version-full.zip" --feed "$out/releases.json"
