#!/usr/bin/env bash
# Configures and builds everything into ${QUILLMERE_BUILD_DIR:-build}.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${QUILLMERE_BUILD_DIR:-$top/build}"
cmake -S "$top" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${QUILLMERE_BUILD_TYPE:-RelWithDebInfo}"
cmake --build "$build_dir" --parallel "$(nproc)"
