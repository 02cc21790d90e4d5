#!/usr/bin/env bash
# The remote tests under ThreadSanitizer: the wire library and client
# (libqvsd), the daemon (libqvsrv), the engine's tests against a real daemon
# (libcdir) and the end-to-end tests that talk to vozo. Everything,
# zidi and vozo included, is built with -fsanitize=thread in its own build
# directory (BUILD, default build/tsan). Every process writes its reports
# to BUILD/tsan-logs, so a race inside a zidi or vozo that a test started
# counts even when the test itself passes. Exits non-zero when a test
# fails or any report was written.
#
#   tests/tsan.sh [CTEST_REGEX]     (default: the remote tests; settings:
#                                    BUILD, JOBS (default 6), BUILD_CORES
#                                    (taskset list for the build, default all))
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/tsan}
JOBS=${JOBS:-6}
REMOTE='^(libqvsd_|libqvsrv_|libcdir_(batch_direction|batch_remote_dest|engine_endpoint|engine_open|remote_adapter|remote_connect|sync_compare)_test$|e2e_(e2e_remote|remote_|vozo_zidi|hostile_server|e2e_tls|e2e_proxy|e2e_kill|e2e_acl|e2e_xattr))'
REGEX=${1:-$REMOTE}

export CCACHE_BASEDIR=/work
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
# Builds take the shared build lock, so that no two run at once.
${BUILD_CORES:+taskset -c "$BUILD_CORES"} flock /tmp/zidi-build.lock cmake --build "$BUILD" -j 15 2>&1 | tail -n 3

LOGS=$BUILD/tsan-logs
rm -rf "$LOGS"
mkdir -p "$LOGS"
export TSAN_OPTIONS="log_path=$LOGS/tsan second_deadlock_stack=1 history_size=4 ${TSAN_OPTIONS:-}"
# A bound on the daemon's resident memory means nothing under the
# sanitizer's shadow memory: that one check is left to the plain build.
export GTEST_FILTER=${GTEST_FILTER:--VozoReview.GreedyClientsAreBounded}
rc=0
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure -R "$REGEX" || rc=$?

reports=$(find "$LOGS" -type f | wc -l)
if [ "$reports" -gt 0 ]; then
  echo "ThreadSanitizer wrote $reports report file(s) in $LOGS:"
  for f in "$LOGS"/*; do
    echo "== $f ($(grep -c '^WARNING: ThreadSanitizer' "$f") warnings)"
    grep -m 3 -A 12 '^WARNING: ThreadSanitizer' "$f" | head -n 40
  done
  rc=1
else
  echo "ThreadSanitizer: no reports"
fi
exit $rc
