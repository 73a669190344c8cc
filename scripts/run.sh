#!/usr/bin/env bash
# Installs what is missing, builds, and starts what the system has so far.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
echo
echo "run: built into ${QUILLMERE_BUILD_DIR:-$top/build}."
echo "run: there is nothing to start yet: the helper daemon, the development web service and the"
echo "run: desktop program are not built so far. scripts/test.sh runs what exists."
