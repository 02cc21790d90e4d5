#!/bin/sh
# Builds the libFuzzer target of the attribute parser with clang in its own
# build directory and runs it for a bounded time (default 60 s) on a copy
# of the committed corpus. New findings stay in the work copy; a crash
# leaves its input in the current directory.
#   tests/fuzz/run_fuzz.sh [seconds]
set -eu
secs=${1:-60}
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$src/build/fuzz
launcher=""
command -v ccache >/dev/null 2>&1 && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address" -DZIDI_FUZZ=ON $launcher >/dev/null
fi
cmake --build "$build" --target fuzz_blobmsg >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$src"/tests/fuzz/corpus/blobmsg/* "$work"/
"$build"/tests/fuzz/fuzz_blobmsg -max_total_time="$secs" -max_len=4096 -timeout=5 "$work"
