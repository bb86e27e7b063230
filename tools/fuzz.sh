#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each in turn, starting
# from its seeds in fuzz/corpus/<target>, for its share of a time budget
# (seconds, default 180, shared by the weights below).
#
#   tools/fuzz.sh [seconds] [target...]
#
# Named targets share the whole budget. A crash, leak, hang or sanitizer
# report in any target fails the run after all have run; the input that
# caused it is kept in build-fuzz/artifacts/<target>/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
total=${1:-180}
shift || true

# target:weight, the weight by how much code an input reaches.
all=(packet_reader:4 pcboard_base:3 unpack:3 stored_message:2 config:2 editor_config:2 areafix_packet:2
     control_file:1 dupes:1 pcboard_sys:1 cnames:1)
selected=()
for entry in "${all[@]}"; do
  name=${entry%%:*}
  if [ $# -eq 0 ]; then
    selected+=("$entry")
  else
    for wanted in "$@"; do
      [ "$wanted" = "$name" ] && selected+=("$entry")
    done
  fi
done
if [ ${#selected[@]} -eq 0 ]; then
  echo "fuzz.sh: no such target: $* (targets: ${all[*]%%:*})" >&2
  exit 1
fi

"$top/tools/install-deps.sh"
build="$top/build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DMARLOCK_FUZZ=ON -DMARLOCK_BENCH=OFF -DBUILD_TESTING=OFF >/dev/null
executables=()
weights=0
for entry in "${selected[@]}"; do
  executables+=("${entry%%:*}_fuzz")
  weights=$((weights + ${entry##*:}))
done
cmake --build "$build" -j "$(nproc)" --target "${executables[@]}"

# Absolute directories only: every target makes its own private directory
# the current one.
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
# The targets make and remove files for every input: on a memory file system
# they run several times faster.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for entry in "${selected[@]}"; do
  name=${entry%%:*}
  seconds=$((total * ${entry##*:} / weights))
  [ "$seconds" -lt 5 ] && seconds=5
  mkdir -p "$corpus/$name" "$build/artifacts/$name"
  echo "=== $name: $seconds s"
  if ! "$build/bin/${name}_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name/" "$corpus/$name" "$top/fuzz/corpus/$name"; then
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: faults found by: ${failed[*]} (inputs in $build/artifacts/)" >&2
  exit 1
fi
