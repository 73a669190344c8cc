#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure, and when the run left
# anything on the machine (scripts/test-leftovers.sh).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
if [[ $(id -u) -ne 0 ]]; then
    echo "test: needs root (it installs packages, and the tests make users, network namespaces and helper services);" \
        "run it as root, e.g. sudo scripts/test.sh." >&2
    exit 1
fi
"$top/scripts/install-deps.sh"
# A new compiler warning fails the suite, so none creeps in.
QUILLMERE_WARNINGS_AS_ERRORS=ON "$top/scripts/build.sh"
build_dir="${QUILLMERE_BUILD_DIR:-$top/build}"
export QT_QPA_PLATFORM=offscreen
cd "$build_dir"
# Two slots a core: most tests mostly wait and take one, a test that keeps a core busy takes both
# (QUILLMERE_BUSY_TEST_SLOTS). At most eight at once, or the cores' count where that is more: sixteen at once on 8 cores
# made the end-to-end cases two to three times slower than eight did, and three tests missed their limits.
cores="$(nproc)"
slots=$((2 * cores < 8 ? 2 * cores : 8))
before="$(mktemp)"
trap 'rm -f "$before"' EXIT
"$top/scripts/test-leftovers.sh" >"$before"
status=0
ctest --output-on-failure --parallel "$((slots > cores ? slots : cores))" --timeout 600 || status=$?
# The suite leaves nothing behind. A process a test ended may still be on its way out: it gets a little time.
for _ in $(seq 30); do
    left="$("$top/scripts/test-leftovers.sh" --against "$before")" && break
    sleep 1
done
if [[ -n "${left:-}" ]]; then
    echo "test: the run left these on the machine:" >&2
    printf '%s\n' "$left" >&2
    status=1
fi
exit "$status"
