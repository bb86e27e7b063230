#!/bin/sh
# The benchmarks a hub cares about, each against a durable copy of the bytes
# it must write:  bench/suite.sh [MESSAGES] [REPEAT] [BUILD_DIR]
# MESSAGES per workload (20000), REPEAT runs each, the median shown (1).
set -e
messages=${1:-20000}
repeat=${2:-1}
bin=${3:-build}/bin
echo "== IMPORT, 2 areas alternating, one dupe-checked, beside crashmail"
"$bin/toss_bench" "$messages" --areas 2 --interleave --only IMPORT --crashmail --repeat "$repeat"
echo "== IMPORT, 50 areas at random"
"$bin/toss_bench" "$messages" --areas 50 --random --only IMPORT --repeat "$repeat"
echo "== IMPORT, 1000 areas at random"
"$bin/toss_bench" "$messages" --areas 1000 --random --only IMPORT --repeat "$repeat"
echo "== TOSS as a hub, 1000 areas, 29 downlinks"
"$bin/toss_bench" "$messages" --areas 1000 --random --nodes 29 --only TOSS --repeat "$repeat"
echo "== TOSS as a hub, the same with 5000 older files in the outbound"
"$bin/toss_bench" "$messages" --areas 1000 --random --nodes 29 --only TOSS --stale 5000 --repeat "$repeat"
echo "== EXPORT, 50 areas, 5 nodes; then the idle cron EXPORT of 1000 areas"
"$bin/export_bench" "$messages" --areas 50 --repeat "$repeat"
"$bin/export_bench" 1000 --areas 1000 --repeat "$repeat"
