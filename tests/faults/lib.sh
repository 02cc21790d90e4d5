# Shared part of the fault-injection scripts (sourced): builds zidi and vozo
# in a Release build directory, makes and edits test trees, starts and
# kills a vozo on 127.0.0.1, and checks trees with tools other than zidi:
#   check_same SRC DST     rsync's own walk (-aHXc, checksums) finds nothing
#                          to change and nothing to delete;
#   check_no_false_current SRC DST
#                          no destination file that carries its source's
#                          size and a time within 3 s of the source's holds
#                          other bytes (the sign of a half-written file a
#                          later sync would believe current).
# Settings: BUILD (default build/rel beside the sources), SEED (random seed,
# printed so that a failing run can be repeated).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build/rel}
SEED=${SEED:-$$}
RANDOM=$SEED
WORK=$(mktemp -d /tmp/zidi_faults_XXXXXX)
VOZO_PID= VPORT=0
FAILURES=0
CLEANUPS=()

faults_cleanup() {
  local c
  for c in "${CLEANUPS[@]}"; do eval "$c" || true; done
  [ -n "$VOZO_PID" ] && kill -9 "$VOZO_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap faults_cleanup EXIT

[ -f "$BUILD/build.ninja" ] ||
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZIDI_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target zidi vozo >/dev/null
ZIDI=$BUILD/src/opt/zidi/zidi
VOZO=$BUILD/src/opt/zidi/vozo
command -v rsync >/dev/null || { echo "rsync is needed to compare trees" >&2; exit 2; }
echo "seed $SEED (SEED=$SEED repeats this run)"

# A random number in [lo, hi], and a random delay in seconds with two decimals.
rand() { echo $(($1 + RANDOM % ($2 - $1 + 1))); }
rand_delay() { printf '%d.%02d' "$(rand "$1" "$2")" "$(rand 0 99)"; }

# make_tree DIR SMALL BIG BIG_MIB: SMALL files of up to 16 KiB in a few
# subdirectories, BIG files of BIG_MIB MiB, a symbolic link, a hard link and
# a user xattr, with fixed times.
make_tree() {
  local dir=$1 small=$2 big=$3 mib=$4 i
  mkdir -p "$dir"/{a,b/c,d}
  local subs=(a b b/c d)
  for ((i = 0; i < small; i++)); do
    head -c "$(rand 1 16384)" /dev/urandom >"$dir/${subs[i % 4]}/s$i"
  done
  for ((i = 0; i < big; i++)); do head -c "$((mib << 20))" /dev/urandom >"$dir/big$i"; done
  ln -sfn a/s0 "$dir/link"
  ln -f "$dir/b/s1" "$dir/d/hard"
  setfattr -n user.fault -v "$SEED" "$dir/a/s0" 2>/dev/null || true
  chmod 0640 "$dir/b/s1"
  find "$dir" -exec touch -h -d '2026-01-02 03:04:05' {} +
}

# edit_tree DIR: what users do between two syncs: files appended, one big
# file changed in the middle at its old size, a file created, one renamed,
# one deleted. Edited files get a time 10 s after the previous edit's, so
# that two edits never fall within the 3 s the comparison tolerates.
EDIT_T=1767300000
edit_tree() {
  local dir=$1 f i edited=()
  local files=($(cd "$dir" && find a b -type f))
  for ((i = 0; i < 3 && ${#files[@]} > 0; i++)); do
    f=$dir/${files[RANDOM % ${#files[@]}]}
    head -c "$(rand 1 4096)" /dev/urandom >>"$f"
    edited+=("$f")
  done
  for f in "$dir"/big*; do
    [ -f "$f" ] || continue
    head -c 65536 /dev/urandom |
      dd of="$f" bs=65536 seek=$((RANDOM % ($(stat -c %s "$f") / 65536))) conv=notrunc status=none
    edited+=("$f")
    break
  done
  f=$dir/d/new$RANDOM
  head -c "$(rand 1 9000)" /dev/urandom >"$f"
  edited+=("$f")
  EDIT_T=$((EDIT_T + 10))
  touch -d "@$EDIT_T" "${edited[@]}"
  f=$(cd "$dir" && find a -type f -print -quit)
  [ -z "$f" ] || mv "$dir/$f" "$dir/$f.moved$RANDOM"
  f=$(cd "$dir" && find b/c -type f -print -quit)
  [ -z "$f" ] || rm -f "$dir/$f"
}

# start_vozo ROOT [PORT]: a daemon serving ROOT (user alice, password
# secret); PORT 0 or none lets the system choose. Sets VOZO_PID, VPORT, VURL.
start_vozo() {
  local root=$1 port=${2:-0} i
  [ -f "$WORK/users.ini" ] || { printf '[alice]\npasswd=secret\n' >"$WORK/users.ini"; chmod 600 "$WORK/users.ini"; }
  : >"$WORK/vozo.out"
  "$VOZO" root="$root" users="$WORK/users.ini" listen=127.0.0.1 port="$port" login_delay_ms=0 level=warn \
    >"$WORK/vozo.out" 2>>"$WORK/vozo.err" &
  VOZO_PID=$!
  for ((i = 0; i < 100; i++)); do grep -q listening "$WORK/vozo.out" 2>/dev/null && break; sleep 0.05; done
  VPORT=$(sed -n 's/^vozo listening on .*:\([0-9]*\)$/\1/p' "$WORK/vozo.out")
  [ -n "$VPORT" ] || { echo "vozo did not start: $(tail -n 3 "$WORK/vozo.err")" >&2; exit 2; }
  VURL="qvp://alice:secret@127.0.0.1:$VPORT"
}
kill_vozo() {
  if [ -n "$VOZO_PID" ]; then kill -9 "$VOZO_PID" 2>/dev/null || true; wait "$VOZO_PID" 2>/dev/null || true; fi
  VOZO_PID=
}

# run_zidi LIMIT_S ARGS...: zidi in the foreground, killed after LIMIT_S
# seconds (a hang is a failure); sets STATUS, output in $WORK/zidi.err.
run_zidi() {
  local limit=$1; shift
  STATUS=0
  timeout -s KILL "$limit" "$ZIDI" "$@" >"$WORK/zidi.out" 2>"$WORK/zidi.err" || STATUS=$?
  [ "$STATUS" -ne 137 ] || fail "zidi hung (killed after ${limit}s): $*"
}

# The sync every script runs: everything the trees hold is to arrive.
SYNC=(mode=sync flag=hardlinks,xattr)

fail() { echo "FAIL: $*" >&2; FAILURES=$((FAILURES + 1)); }

check_same() {
  local diff
  diff=$(rsync -aniHXc --delete --numeric-ids "$1/" "$2/" 2>&1) || true
  [ -z "$diff" ] || fail "trees differ after a clean sync ($1 -> $2):"$'\n'"$(echo "$diff" | head -n 20)"
}

# Regular files as "path<TAB>size<TAB>mtime", sorted.
file_list() { [ -d "$1" ] || return 0; (cd "$1" && find . -type f -printf '%P\t%s\t%Ts\n' | LC_ALL=C sort); }

check_no_false_current() {
  local src=$1 dst=$2 p
  while IFS= read -r p; do
    cmp -s "$src/$p" "$dst/$p" || fail "half-written file looks current: $dst/$p"
  done < <(awk -F'\t' 'NR == FNR { s[$1] = $2; t[$1] = $3; next }
                       ($1 in s) && s[$1] == $2 && $3 - t[$1] <= 3 && t[$1] - $3 <= 3 { print $1 }' \
             <(file_list "$src") <(file_list "$dst"))
}

# finish: the verdict of the script.
finish() {
  if [ "$FAILURES" -eq 0 ]; then echo "PASS ($1)"; exit 0; fi
  echo "FAILED: $FAILURES check(s) (seed $SEED)" >&2
  exit 1
}
