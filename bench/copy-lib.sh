# Shared part of the copy benchmarks (sourced by copy-small, copy-big and
# resync): builds zidi in a Release build directory, times commands
# interleaved round by round, and prints medians, ratios and zidi's peak
# resident memory.
#
# Settings: BUILD (default build-bench beside the sources), ROUNDS
# (default 5), DATA (default /tmp/zidi_bench, made by bench/make-data),
# OUT (scratch destination root, default /tmp/zidi_bench_out), CORES (the
# two cores every timed run is pinned to, default 2,3). Each peer of a case
# also gets a RESULT line (bench/result-lib.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
ROUNDS=${ROUNDS:-5}
DATA=${DATA:-/tmp/zidi_bench}
OUT=${OUT:-/tmp/zidi_bench_out}
CORES=${CORES:-2,3}
PIN="taskset -c $CORES"
source "$ROOT/bench/result-lib.sh"

"$ROOT/bench/make-data" "$DATA" >/dev/null
# Builds take the shared build lock, so that no two run at once.
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZIDI_TESTS=OFF >/dev/null
flock /tmp/zidi-build.lock cmake --build "$BUILD" --target zidi >/dev/null
ZIDI=$BUILD/src/opt/zidi/zidi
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
  $PIN /usr/bin/time -o "$OUT/.time" -f '%e %M' bash -c "$cmd" >/dev/null 2>&1 || true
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

# report TITLE CASE TARGET [KEY=VALUE...]: medians of every entry, zidi's
# ratio to each peer, peak memory; a RESULT line per peer (case id CASE,
# TARGET the largest ratio allowed against every peer).
report() {
  echo "== $1 (median of $ROUNDS, seconds)"
  local id=$2 target=$3 z
  shift 3
  z=$(median "${TIMES[zidi]}")
  for n in "${NAMES[@]}"; do
    local m
    m=$(median "${TIMES[$n]}")
    if [ "$n" = zidi ]; then
      printf '  %-34s %8s s   peak %6d KiB\n' "$n" "$m" "${PEAK[$n]}"
    else
      printf '  %-34s %8s s   zidi/%s = %s   peak %6d KiB\n' "$n" "$m" "$n" \
        "$(python3 -c "print('%.2f' % ($z / max($m, 0.001)))")" "${PEAK[$n]}"
      emit_result "$id" "$n" "$m" "$z" "$target" "zidi_peak_kib=${PEAK[zidi]}" "peer_peak_kib=${PEAK[$n]}" "$@"
    fi
  done
}
