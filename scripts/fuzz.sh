#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for a bounded time, adding what it
# finds to fuzz/corpus/<name>. Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
"$top/scripts/install-deps.sh"
build_dir="$top/build-fuzz"
cmake -S "$top" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++ -DQUILLMERE_LIBFUZZER=ON
cmake --build "$build_dir" --parallel "$(nproc)" --target quillmere_fuzzers
targets=("$@")
if ((${#targets[@]} == 0)); then
    mapfile -t targets < <(find "$top/fuzz" -maxdepth 1 -name '*Fuzzer.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
fi
for target in "${targets[@]}"; do
    corpus="$top/fuzz/corpus/$target"
    mkdir -p "$corpus"
    echo "fuzz: $target for ${seconds}s"
    "$build_dir/fuzz/$target" -max_total_time="$seconds" -max_len=65536 "$corpus"
done
