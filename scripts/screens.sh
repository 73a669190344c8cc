#!/usr/bin/env bash
# Renders every screen and widget in the light and the dark theme under Xvfb (with GLX) to
# ${QUILLMERE_BUILD_DIR:-build}/screens/<screen>-<state>-<theme>.png; fails on a missing or blank picture.
#   scripts/screens.sh            builds the screenshot program first
#   scripts/screens.sh --no-build uses the program already built (as the test suite does)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${QUILLMERE_BUILD_DIR:-$top/build}"
if [[ "${1:-}" != "--no-build" ]]; then
    cmake -S "$top" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${QUILLMERE_BUILD_TYPE:-Release}" >/dev/null
    cmake --build "$build_dir" --target quillmere-screens
fi
program="$build_dir/bin/quillmere-screens"
out="$build_dir/screens"
rm -rf "$out"
mkdir -p "$out"
# What the screens save (the theme, a mode, Qt Quick's compiled scenes) goes to a home of the run's own.
home="$(mktemp -d "${TMPDIR:-/tmp}/quillmere-screens-XXXXXX")"
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data"
QT_QPA_PLATFORM=xcb xvfb-run -a -s '-screen 0 1600x1000x24 +extension GLX' \
    "$program" --out "$out" --theme light --theme dark >"$out/written.txt"
names=$(QT_QPA_PLATFORM=offscreen "$program" --list)
[[ -n "$names" ]] || { echo "the screenshot program lists no pictures" >&2; exit 1; }
missing=0
while read -r name; do
    for theme in light dark; do
        if [[ ! -s "$out/$name-$theme.png" ]]; then
            echo "missing picture: $out/$name-$theme.png" >&2
            missing=1
        fi
    done
done <<<"$names"
exit "$missing"
