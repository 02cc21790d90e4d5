#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# a plain build, then one under AddressSanitizer + UndefinedBehaviorSanitizer,
# and ends with a bounded fuzzing run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)
# A compiler cache, when the machine has one, makes a rebuild of unchanged
# sources nearly free (paths are taken relative to the checkout).
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
for variant in debug asan; do
  dir="$root/build/test-$variant"
  sanitize=OFF
  [ "$variant" = asan ] && sanitize=ON
  echo "== $variant build"
  # Line tables only (-g1): enough for the sanitizers' reports, and the two
  # builds take a third of the disk and link faster.
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DZIDI_SANITIZE=$sanitize \
    "${launcher[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $variant tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done
# A bounded run of the network-facing parsers' fuzz targets (clang's
# libFuzzer): frames and URLs, whose build needs only the
# lower libraries. Every target's corpus is replayed by the suites above;
# `tests/fuzz/run_fuzz.sh SECONDS` fuzzes them all.
echo "== fuzz"
"$root/tests/fuzz/run_fuzz.sh" 30 blobmsg url
