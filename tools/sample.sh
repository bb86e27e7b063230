#!/usr/bin/env bash
# Sets up two small sample systems in ./sample and runs a mail exchange
# between them:
#   sample/A  2:5/2, a PCBoard system with a few messages, linked to B
#   sample/B  2:5/7, linked to A
# A lists its areas, sets a pointer and exports; binkd carries A's bundles to
# B on loopback; B imports them into its PCBoard bases; both show STAT.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-deps.sh"
cmake -S "$top" -B "$top/build" >/dev/null
cmake --build "$top/build" -j "$(nproc)" --target marlock pcbpost >/dev/null
# The archiver front-ends are found by marlock itself (build/libexec/marlock).
export PATH="$top/build/bin:$PATH"
binkd=$(command -v binkd || echo /usr/sbin/binkd)
port=${SAMPLE_PORT:-24554}

sample="$top/sample"
rm -rf "$sample"

# system DIR ADDRESS: the directories of one system.
system() {
  mkdir -p "$1"/{pcb,mail,out,in,insecure,work,bad,fd}
}

# binkd_config DIR ADDRESS NODE-LINE...: binkd's own configuration.
binkd_config() {
  local dir=$1 address=$2
  shift 2
  {
    echo "domain fidonet $dir/out 2"
    echo "address $address@fidonet"
    echo "sysname \"Sample $address\""
    echo "sysop \"Sysop\""
    echo "location \"loopback\""
    echo "nodeinfo 115200,TCP,BINKP"
    echo "inbound $dir/in"
    echo "inbound-nonsecure $dir/insecure"
    echo "log $dir/binkd.log"
    printf '%s\n' "$@"
  } > "$dir/binkd.cfg"
}

system "$sample/A"
system "$sample/B"

cat > "$sample/A/MARLOCK.CFG" <<'CFG'
; Sample system A, 2:5/2, linked to B (2:5/7) and to 2:6/9 through an AKA
ORIGIN 2:5/2
SYSOP Sam Sysop
TAG The Sample BBS, Linux (2:5/2)
AKA 1 2:6/1
AKA_TAG The Sample BBS, second net (2:6/1)
AREA 1 C_ECHO pcb/cecho
AREA 2 D_ECHO pcb/decho DUPE
AREA 3 PASS_ECHO none NOBASE
NET_MAIL pcb/matrix
LOST_MAIL pcb/lost
MAIL mail
PACKET out
FILE in
WORK work
BAD bad
FRONTDOOR fd
PCBOARD pcb
INTERFACE BINKLEY
NODE 2:5/7 1,2,3
PASSWORD SECRET
SYSOP Bob Boss
NODE 2:6/9 1-3
USE_AKA 1
COMPRESS ARJ
CFG

cat > "$sample/B/MARLOCK.CFG" <<'CFG'
; Sample system B, 2:5/7, whose uplink is A (2:5/2)
ORIGIN 2:5/7
SYSOP Bob Boss
TAG Bob's Board (2:5/7)
AREA 1 C_ECHO pcb/cecho
AREA 2 D_ECHO pcb/decho DUPE
NET_MAIL pcb/matrix
LOST_MAIL pcb/lost
MAIL mail
PACKET out
FILE in
WORK work
BAD bad
FRONTDOOR fd
PCBOARD pcb
INTERFACE BINKLEY
NODE 2:5/2 1,2
PASSWORD SECRET
SYSOP Sam Sysop
CFG

binkd_config "$sample/A" 2:5/2 "node 2:5/7@fidonet 127.0.0.1:$port SECRET"
binkd_config "$sample/B" 2:5/7 "iport $port" "bindaddr 127.0.0.1" "node 2:5/2@fidonet - SECRET"

post() { printf '%s\n' "$5" | pcbpost "$1" "$2" "$3" "$4" >/dev/null; }
cd "$sample/A"
post pcb/cecho/MSGS "JOHN SMITH" "ALL" "Hello echo" "First message in C_ECHO."
post pcb/cecho/MSGS "SYSOP" "JOHN SMITH" "Re: Hello echo" "Welcome aboard, John."
post pcb/cecho/MSGS "MARY JONES" "ALL" "Linux gateways" "Runs fine here."
post pcb/decho/MSGS "JOHN SMITH" "ALL" "Dupes?" "This area is dupe-checked."
post pcb/matrix/MATRIX "SYSOP" "BOB BOSS" "Netmail" "(2:5/7)
Hello Bob, by netmail."
post pcb/lost/LOST "SYSOP" "ALL" "Lost and found" "The LOST base."
cd "$sample/B"
# B's bases start empty, as a new PCBoard system's would.
for base in pcb/cecho/MSGS pcb/decho/MSGS pcb/matrix/MATRIX pcb/lost/LOST; do
  pcbpost --create "$base"
done

echo "== A: marlock LIST ALL"
cd "$sample/A"
marlock LIST ALL
echo "== A: marlock SET C_ECHO 1 (C_ECHO exports from message 2 on)"
marlock SET C_ECHO 1
echo "== A: marlock EXPORT"
marlock EXPORT
echo "== A: the outbound: bundles, flow files and the netmail packet (*.OUT)"
ls -l out mail
for flo in out/*.?LO; do echo "-- $flo"; cat "$flo"; done
for b in out/*.??0; do
  echo "-- $b"
  case $(head -c 2 "$b") in
    PK) unzip -l "$b" ;;
    *) arj l "$b" | sed -n '/^---/,/^---/p' ;;
  esac
done

echo "== binkd: B answers on 127.0.0.1:$port, A calls and sends"
"$binkd" -s "$sample/B/binkd.cfg" > "$sample/B/binkd.out" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  grep -q "listening" "$sample/B/binkd.log" 2>/dev/null && break
  sleep 0.1
done
"$binkd" -p "$sample/A/binkd.cfg" > "$sample/A/binkd.out" 2>&1 || true
kill $server 2>/dev/null || true
wait $server 2>/dev/null || true
trap - EXIT
echo "-- B's inbound"
ls -l "$sample/B/in"

echo "== B: marlock IMPORT"
cd "$sample/B"
marlock IMPORT
echo "== B: marlock LIST ALL"
marlock LIST ALL
echo "== B: marlock STAT"
marlock STAT
echo "== A: marlock STAT"
cd "$sample/A"
marlock STAT
echo "== B: MARLOCK.LOG"
cat "$sample/B/MARLOCK.LOG"; echo
