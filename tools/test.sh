#!/usr/bin/env bash
# Builds and runs every test. With --sanitize, the same tests in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer (directory build-asan).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-deps.sh"
build="$top/build"
flags=()
if [ "${1:-}" = "--sanitize" ]; then
  build="$top/build-asan"
  flags=(-DMARLOCK_SANITIZE=ON)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
jobs=$(nproc)
cmake -S "$top" -B "$build" "${flags[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
