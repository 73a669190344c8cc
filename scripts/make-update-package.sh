#!/usr/bin/env bash
# Builds a signed update package of the current build with the development build's lab signing CA, and adds its
# entry to the feed file of the program's channel (releases.linux-release.json).
# Usage: scripts/make-update-package.sh [--revocation-list CRL] [OUTDIR]   (default build/update-packages)
#        scripts/make-update-package.sh [--revocation-list CRL] --publish  (into the folder scripts/run.sh serves)
# The package carries the build's version: raise it with cmake -S . -B build -DQUILLMERE_VERSION=X.Y.Z first.
# --revocation-list ships a newer CRL of the signing root (with the lab: openssl ca -config ca.cnf -gencrl in
# build/update-signing-lab), which installs then keep as the list in force.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUILLMERE_BUILD_DIR:-$top/build}"
lab="$build/update-signing-lab"
channel="linux-release"
revocation=()
if [[ "${1:-}" == "--revocation-list" ]]; then
    [[ -f "${2:-}" ]] || { echo "make-update-package: --revocation-list needs a CRL file." >&2; exit 1; }
    revocation=(--revocation-list "$2")
    shift 2
fi
if [[ "${1:-}" == "--publish" ]]; then
    out="${QUILLMERE_SERVICE_DIR:-/var/lib/quillmere-service}/state/updates"
    [[ -d "$out" ]] || { echo "make-update-package: no update folder $out; start scripts/run.sh first." >&2; exit 1; }
else
    out="${1:-$build/update-packages}"
fi
cmake --build "$build" --parallel 3 --target Quillmere QuillmereHelper QuillmereHelperInstaller quillmere-wireguard-go \
    QuillmereUpdater
# The build's project version, which the programs carry in their version notes.
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
mkdir -p "$out"
"$top/tools/update-signing/make-update-package.py" \
    --cert "$lab/maker.pem" --key "$lab/maker.key" --root "$lab/root.pem" \
    --add "$build/bin/Quillmere" --add "$build/bin/QuillmereHelper" --add "$build/bin/quillmere-wireguard-go" \
    --add "$build/bin/quillmere-helper-installer" \
    --updater "$build/bin/Update" "${revocation[@]}" \
    --out "$out/Quillmere-$version-full.zip" --feed "$out/releases.$channel.json"
# The service runs as root and serves what others may read.
chmod 0644 "$out/Quillmere-$version-full.zip" "$out/releases.$channel.json"
