#!/usr/bin/env bash
# Installs what is missing, builds a release of zidi and vozo and installs
# both (into /usr/local/bin unless PREFIX says otherwise; DESTDIR puts the
# files under another root), with the README and the example systemd unit
# in share/doc/zidi/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${PREFIX:-/usr/local}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZIDI_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$root/build/release" --target zidi vozo >/dev/null
sudo=""
if [ "$(id -u)" -ne 0 ] && [ -z "${DESTDIR:-}" ]; then sudo="sudo"; fi
$sudo cmake --install "$root/build/release"
