#!/bin/sh
# Builds the libFuzzer targets of the parsers with clang in their own build
# directory and runs each for a bounded time on a copy of its committed
# corpus: the total time (default 60 s) is shared equally among the targets
# run (at least 5 s each). New interesting inputs stay in a scratch copy
# that is removed afterwards (FUZZ_KEEP=<dir> keeps them there instead); a
# crash, leak or time-out leaves its input in build/fuzz/artifacts/ and
# makes the script fail.
#   tests/fuzz/run_fuzz.sh [total-seconds] [target...]
# Targets: blobmsg url ini qexpr stat mfile hash proxy (all when none is named).
set -eu
total=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-blobmsg url ini qexpr stat mfile hash proxy}
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$src/build/fuzz
launcher=""
command -v ccache >/dev/null 2>&1 && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address" -DZIDI_FUZZ=ON $launcher >/dev/null
fi
names=""
for t in $targets; do names="$names fuzz_$t"; done
# shellcheck disable=SC2086
cmake --build "$build" --target $names >/dev/null

n=$(echo "$targets" | wc -w)
each=$((total / n))
[ "$each" -lt 5 ] && each=5
work=${FUZZ_KEEP:-$(mktemp -d)}
[ -n "${FUZZ_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
artifacts=$build/artifacts
mkdir -p "$artifacts"
status=0
for t in $targets; do
  mkdir -p "$work/$t"
  cp "$src/tests/fuzz/corpus/$t"/* "$work/$t"/
  maxlen=4096
  case $t in url | mfile) maxlen=12000 ;; esac
  echo "== fuzz $t (${each}s)"
  if ! "$build/tests/fuzz/fuzz_$t" -max_total_time="$each" -max_len=$maxlen -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/$t-" -print_final_stats=1 "$work/$t" 2>"$work/$t.log"; then
    status=1
    tail -n 40 "$work/$t.log"
  fi
  grep -E '^Done [0-9]+ runs' "$work/$t.log" || true
done
exit $status
