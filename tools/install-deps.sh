#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the sample system need.
# Safe to run again: it installs only what is missing.
set -euo pipefail
packages=(g++ make cmake libgtest-dev libgmock-dev libbenchmark-dev libncurses-dev
          tmux zip unzip arc arj lhasa jlha-utils binkd crashmail clang libclang-rt-14-dev faketime
          man-db groff-base dpkg-dev debhelper lintian git logrotate)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
