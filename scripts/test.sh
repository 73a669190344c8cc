#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
build_dir="${QUILLMERE_BUILD_DIR:-$top/build}"
export QT_QPA_PLATFORM=offscreen
cd "$build_dir"
# Two slots a core: a test that keeps a core busy takes both, an end-to-end case that mostly waits takes one (see the
# tests' PROCESSORS in CMake).
ctest --output-on-failure --parallel "$((2 * $(nproc)))" --timeout 600
