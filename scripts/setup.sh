#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Quillory need, when they
# are missing. Safe to run again: it installs nothing that is already there.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libcurl4-openssl-dev libssl-dev libidn2-dev libsqlite3-dev
  libgtest-dev libgmock-dev
  nginx-light openssl ca-certificates python3 util-linux curl iproute2
  scdoc man-db groff-base dpkg-dev lintian systemd
  clang libclang-rt-dev llvm
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

run_as_root=()
if [ "$(id -u)" -ne 0 ]; then
  run_as_root=(sudo)
fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${run_as_root[@]}" apt-get update -qq
"${run_as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
