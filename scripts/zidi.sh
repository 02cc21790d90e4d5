#!/usr/bin/env bash
# Installs what is missing, builds a release zidi and vozo (both in
# build/release/src/opt/zidi/) and runs zidi with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZIDI_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target zidi vozo >/dev/null
exec "$root/build/release/src/opt/zidi/zidi" "$@"
