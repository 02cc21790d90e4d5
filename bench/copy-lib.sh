# Shared part of the copy benchmarks (sourced by copy-small, copy-big and
# resync): builds zidi in a Release build directory, times commands
# interleaved round by round, and prints medians, ratios and zidi's peak
# resident memory.
#
# Settings: BUILD (default build-bench beside the sources), ROUNDS
# (default 5), DATA (default /tmp/zidi_bench, made by bench/make-data),
# OUT (scratch destination root, default /tmp/zidi_bench_out), CORES (the
# processors every timed command is held to, default 0,1: the tools are
# compared on equal hardware), ZIDI (a zidi binary to time instead of
# building one).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
ROUNDS=${ROUNDS:-5}
DATA=${DATA:-/tmp/zidi_bench}
OUT=${OUT:-/tmp/zidi_bench_out}

"$ROOT/bench/make-data" "$DATA" >/dev/null
CORES=${CORES:-0,1}
if [ -z "${ZIDI:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZIDI_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target zidi >/dev/null
  ZIDI=$(find "$BUILD" -name zidi -type f -perm -u+x | head -n 1)
fi
mkdir -p "$OUT"

declare -A TIMES
declare -A PEAK
NAMES=()

# time_one NAME PREPARE COMMAND: runs PREPARE (untimed), then COMMAND under
# /usr/bin/time; records the wall time and the peak resident set.
time_one() {
  local name=$1 prepare=$2 cmd=$3
  eval "$prepare"
  sync
  local report
  taskset -c "$CORES" /usr/bin/time -o "$OUT/.time" -f '%e %M' bash -c "$cmd" >/dev/null 2>&1 || true
  report=$(tail -n 1 "$OUT/.time")
  TIMES[$name]="${TIMES[$name]:-} ${report%% *}"
  local kb=${report##* }
  if [ -z "${PEAK[$name]:-}" ] || [ "$kb" -gt "${PEAK[$name]}" ]; then PEAK[$name]=$kb; fi
}

# run_rounds: for each round, every entry of NAMES once, in turn. Each
# round starts with the next entry: the first big copy after another tool's
# run can pay for the kernel's clean-up of that run (seen: 1 s extra after a
# tar pipe), and rotating spreads that cost over all entries.
# Each NAME has PREP_<i> and CMD_<i> in the arrays PREPS and CMDS.
run_rounds() {
  local n=${#NAMES[@]}
  for ((r = 0; r < ROUNDS; r++)); do
    for ((k = 0; k < n; k++)); do
      local i=$(((r + k) % n))
      time_one "${NAMES[$i]}" "${PREPS[$i]}" "${CMDS[$i]}"
    done
  done
}

median() { python3 -c 'import sys,statistics; print("%.3f" % statistics.median(float(x) for x in sys.argv[1:]))' $1; }

# report TITLE: medians of every entry, zidi's ratio to each peer, peak memory.
report() {
  echo "== $1 (median of $ROUNDS, seconds)"
  local z
  z=$(median "${TIMES[zidi]}")
  for n in "${NAMES[@]}"; do
    local m
    m=$(median "${TIMES[$n]}")
    if [ "$n" = zidi ]; then
      printf '  %-34s %8s s   peak %6d KiB\n' "$n" "$m" "${PEAK[$n]}"
    else
      printf '  %-34s %8s s   zidi/%s = %s   peak %6d KiB\n' "$n" "$m" "$n" \
        "$(python3 -c "print('%.2f' % ($z / max($m, 0.001)))")" "${PEAK[$n]}"
    fi
  done
}
