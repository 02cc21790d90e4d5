#!/usr/bin/env bash
# Installs the Debian packages zidi needs to build and test, only those that
# are missing; through sudo when not root.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libssl-dev libxxhash-dev liblz4-dev nlohmann-json3-dev
      attr xxhash openssl util-linux clang libclang-rt-14-dev
      tinyproxy dante-server tshark socat rsync ccache acl libcap2-bin)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2
