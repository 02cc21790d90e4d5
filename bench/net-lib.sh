# Shared part of the network benchmarks (sourced by bench/remote-copy):
# builds zidi and vozo in a Release build directory, starts vozo and an
# rsync daemon on 127.0.0.1 (each with its own settings in a scratch
# directory, stopped at the end), times commands interleaved round by
# round, and prints medians, ratios and peak memory.
#
# Settings: BUILD (default build/rel beside the sources), ROUNDS (default
# 5), DATA (default /tmp/zidi_bench, made by bench/make-data), CORES (the
# two cores every server and timed client is pinned to, default 2,3).
# Each case also prints a RESULT line (bench/result-lib.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/rel}
ROUNDS=${ROUNDS:-5}
DATA=${DATA:-/tmp/zidi_bench}
CORES=${CORES:-2,3}
PIN="taskset -c $CORES"
WORK=$(mktemp -d /tmp/zidi_bench_net_XXXXXX)
source "$ROOT/bench/result-lib.sh"
VOZO_PID= RSYNCD_PID=

net_cleanup() {
  set +e  # a stopped server's exit status is no failure of the clean-up
  [ -n "$VOZO_PID" ] && kill "$VOZO_PID" 2>/dev/null && wait "$VOZO_PID" 2>/dev/null
  [ -n "$RSYNCD_PID" ] && kill "$RSYNCD_PID" 2>/dev/null && wait "$RSYNCD_PID" 2>/dev/null
  # File systems a case mounted below the scratch directory, innermost first.
  findmnt -rn -o TARGET | grep "^$WORK/" | sort -r | xargs -r umount 2>/dev/null || true
  rm -rf "$WORK"
}
trap net_cleanup EXIT

"$ROOT/bench/make-data" "$DATA" >/dev/null
# Builds take the shared build lock, so that no two run at once.
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZIDI_TESTS=OFF >/dev/null
flock /tmp/zidi-build.lock cmake --build "$BUILD" --target zidi vozo ${NET_TARGETS:-} >/dev/null
ZIDI=$BUILD/src/opt/zidi/zidi
VOZO=$BUILD/src/opt/zidi/vozo

# The two served trees: VROOT by vozo, RROOT by the rsync daemon (module
# "mod"), both owned by root so that owners are kept on both sides.
VROOT=$WORK/vroot
RROOT=$WORK/rroot
mkdir -p "$VROOT" "$RROOT"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_vozo() {
  printf '[alice]\npasswd=secret\n' >"$WORK/users.ini"
  chmod 600 "$WORK/users.ini"
  $PIN "$VOZO" root="$VROOT" users="$WORK/users.ini" listen=127.0.0.1 port=0 login_delay_ms=0 level=warn \
    >"$WORK/vozo.out" 2>"$WORK/vozo.err" &
  VOZO_PID=$!
  for _ in $(seq 50); do grep -q listening "$WORK/vozo.out" 2>/dev/null && break; sleep 0.1; done
  VPORT=$(sed -n 's/^vozo listening on .*:\([0-9]*\)$/\1/p' "$WORK/vozo.out")
  [ -n "$VPORT" ] || { echo "vozo did not start: $(cat "$WORK/vozo.err")" >&2; exit 1; }
  VURL="qvp://alice:secret@127.0.0.1:$VPORT"
}

start_rsyncd() {
  RPORT=$(free_port)
  cat >"$WORK/rsyncd.conf" <<CONF
use chroot = no
uid = 0
gid = 0
[mod]
  path = $RROOT
  read only = no
CONF
  $PIN rsync --daemon --no-detach --address=127.0.0.1 --port="$RPORT" --config="$WORK/rsyncd.conf" \
    --log-file="$WORK/rsyncd.log" &
  RSYNCD_PID=$!
  for _ in $(seq 50); do rsync "rsync://127.0.0.1:$RPORT/mod/" >/dev/null 2>&1 && break; sleep 0.1; done
  RURL="rsync://127.0.0.1:$RPORT/mod"
}

# Peak resident memory of a running process in KiB, and its reset (the
# kernel restarts VmHWM from the current resident set).
vm_hwm() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
reset_hwm() { echo 5 >"/proc/$1/clear_refs"; }
# Bytes the process has caused to be written to storage so far.
io_write_bytes() { awk '/^write_bytes/ {print $2}' "/proc/$1/io"; }

declare -A TIMES PEAK
NAMES=() PREPS=() CMDS=()
FAILED=""

# time_one NAME PREPARE COMMAND: PREPARE untimed, then COMMAND (wall clock
# in ns, peak resident set of the client through /usr/bin/time), pinned to
# CORES, stopped after RUN_LIMIT seconds when that is set (a failed run);
# then the function after_run NAME, when a benchmark defines one.
time_one() {
  local name=$1 prepare=$2 cmd=$3
  eval "$prepare"
  sync
  local s e rc=0
  s=$(date +%s%N)
  $PIN /usr/bin/time -o "$WORK/.time" -f '%M' ${RUN_LIMIT:+timeout "$RUN_LIMIT"} bash -c "$cmd" \
    >"$WORK/.out" 2>"$WORK/.err" || rc=$?
  e=$(date +%s%N)
  if [ $rc -eq 124 ] && [ -n "${RUN_LIMIT:-}" ]; then
    FAILED+="  $name: stopped at the limit of $RUN_LIMIT s (the time is a lower bound)"$'\n'
  elif [ $rc -ne 0 ]; then
    FAILED+="  $name: exit $rc: $(tail -n 3 "$WORK/.err" | tr '\n' ' ')"$'\n'
  fi
  TIMES[$name]="${TIMES[$name]:-} $(((e - s) / 1000))"
  local kb
  kb=$(tail -n 1 "$WORK/.time")
  [[ $kb =~ ^[0-9]+$ ]] || kb=0
  if [ -z "${PEAK[$name]:-}" ] || [ "$kb" -gt "${PEAK[$name]}" ]; then PEAK[$name]=$kb; fi
  if declare -F after_run >/dev/null; then after_run "$name"; fi
  return 0
}

# run_rounds: each round runs every entry of NAMES once, starting with the
# next entry each round, so that a cost one tool leaves behind (kernel
# write-back, cache) is spread over all of them.
run_rounds() {
  local n=${#NAMES[@]}
  for ((r = 0; r < ROUNDS; r++)); do
    for ((k = 0; k < n; k++)); do
      local i=$(((r + k) % n))
      time_one "${NAMES[$i]}" "${PREPS[$i]}" "${CMDS[$i]}"
    done
  done
}

median_s() { python3 -c 'import sys,statistics; print("%.3f" % (statistics.median(float(x) for x in sys.argv[1:]) / 1e6))' $1; }

# report TITLE TARGET [CASE [KEY=VALUE...]]: medians of every entry, each
# zidi entry's ratio to "rsync" against TARGET (the text of the largest
# ratio the target allows), peak memory of the clients and of vozo, and a
# RESULT line per zidi entry (case id CASE, default made of TITLE; the
# KEY=VALUE words added to it); then clears the tables for the next case.
report() {
  local title=$1 target=$2 id=${3:-$(slug "$1")} r n m vpeak
  shift $(($# < 3 ? $# : 3))
  r=$(median_s "${TIMES[rsync]}")
  vpeak=$(vm_hwm "$VOZO_PID")
  echo "== $title (median of $ROUNDS, seconds)"
  printf '  %-14s %8s s   peak client %7d KiB\n' rsync "$r" "${PEAK[rsync]}"
  for n in "${NAMES[@]}"; do
    [ "$n" = rsync ] && continue
    m=$(median_s "${TIMES[$n]}")
    printf '  %-14s %8s s   peak client %7d KiB   %s/rsync = %s (target %s)\n' "$n" "$m" "${PEAK[$n]}" "$n" \
      "$(python3 -c "print('%.2f' % ($m / max($r, 0.001)))")" "$target"
    local nid=$id
    [ "$n" = zidi ] || nid="$id-$(slug "${n#zidi }")"
    emit_result "$nid" rsync "$r" "$m" "$target" "zidi_peak_kib=${PEAK[$n]}" "peer_peak_kib=${PEAK[rsync]}" \
      "vozo_peak_kib=$vpeak" "failed=$([ -n "$FAILED" ] && echo yes || echo no)" "$@"
  done
  printf '  vozo peak resident %d KiB (target < 65536); zidi target < 49152\n' "$vpeak"
  if [ -n "$FAILED" ]; then
    printf '  FAILED RUNS:\n%s' "$FAILED"
  fi
  TIMES=() PEAK=() NAMES=() PREPS=() CMDS=()
  FAILED=""
  reset_hwm "$VOZO_PID"
}
