#!/usr/bin/env bash
# Configures and builds into ${QUILLMERE_BUILD_DIR:-build}: the targets named, else everything.
# Usage: scripts/build.sh [TARGET...]
# Release, without debug info: every test program links the libraries it uses, and with debug info
# the build outgrows the disk of a small CI machine. QUILLMERE_BUILD_TYPE=RelWithDebInfo for debugging.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${QUILLMERE_BUILD_DIR:-$top/build}"
# QUILLMERE_WARNINGS_AS_ERRORS=ON (scripts/test.sh) fails the build on any compiler warning. Configuring says
# nothing when it succeeds: its output is in BUILD_DIR/configure.log, shown here only when it fails.
mkdir -p "$build_dir"
configure_log="$build_dir/configure.log"
if ! cmake -S "$top" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${QUILLMERE_BUILD_TYPE:-Release}" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR="${QUILLMERE_WARNINGS_AS_ERRORS:-OFF}" >"$configure_log" 2>&1; then
    cat "$configure_log" >&2
    echo "build: configuring $build_dir failed (output above, and in $configure_log)." >&2
    exit 1
fi
cmake --build "$build_dir" --parallel "$(nproc)" ${1:+--target "$@"}
