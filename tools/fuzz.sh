#!/usr/bin/env bash
# Builds the packet reader's fuzz target with clang and runs it for a bounded
# time (seconds, default 60) on the seed packets of fuzz/corpus.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
"$top/tools/install-deps.sh"
build="$top/build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DMARLOCK_FUZZ=ON -DMARLOCK_BENCH=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target packet_reader_fuzz
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
"$build/bin/packet_reader_fuzz" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
  "$corpus" "$top/fuzz/corpus/packet_reader"
