#!/usr/bin/env bash
# Sets up a small sample system in ./sample and runs the gateway on it:
# a configuration with areas, nodes and AKAs, PCBoard message bases holding a
# few messages, then LIST ALL, a SET, EXPORT (bundles and flow files for
# binkd in sample/out, netmail in sample/mail) and STAT.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-deps.sh"
cmake -S "$top" -B "$top/build" >/dev/null
cmake --build "$top/build" -j "$(nproc)" --target marlock pcbpost >/dev/null
export PATH="$top/build/bin:$top/tools/archivers:$PATH"

sample="$top/sample"
rm -rf "$sample"
mkdir -p "$sample"/{pcb,mail,out,in,work,bad,fd}
cd "$sample"
cat > MARLOCK.CFG <<'CFG'
; Sample system 2:5/2 with two linked nodes
ORIGIN 2:5/2
SYSOP Sam Sysop
TAG The Sample BBS, Linux
AKA 1 2:6/1
AKA_TAG The Sample BBS, second net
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

post() { printf '%s\n' "$5" | pcbpost "$1" "$2" "$3" "$4" >/dev/null; }
post pcb/cecho/MSGS "JOHN SMITH" "ALL" "Hello echo" "First message in C_ECHO."
post pcb/cecho/MSGS "SYSOP" "JOHN SMITH" "Re: Hello echo" "Welcome aboard, John."
post pcb/cecho/MSGS "MARY JONES" "ALL" "Linux gateways" "Runs fine here."
post pcb/decho/MSGS "JOHN SMITH" "ALL" "Dupes?" "This area is dupe-checked."
post pcb/matrix/MATRIX "SYSOP" "BOB BOSS" "Netmail" "(2:5/7)
Hello Bob, by netmail."
post pcb/lost/LOST "SYSOP" "ALL" "Lost and found" "The LOST base."

echo "== marlock LIST ALL"
marlock LIST ALL
echo "== marlock SET C_ECHO 1"
marlock SET C_ECHO 1
echo "== marlock LIST C_ECHO"
marlock LIST C_ECHO
echo "== marlock EXPORT"
marlock EXPORT
echo "== the outbound: bundles and flow files"
ls -l out mail
for flo in out/*.?LO; do echo "-- $flo"; cat "$flo"; done
for b in out/*.??0; do
  echo "-- $b"
  case $(head -c 2 "$b") in
    PK) unzip -l "$b" ;;
    *) arj l "$b" | sed -n '/^---/,/^---/p' ;;
  esac
done
echo "== marlock STAT"
marlock STAT
echo "== MARLOCK.LOG"
cat MARLOCK.LOG; echo
