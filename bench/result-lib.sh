# The machine-readable line of a benchmark case, collected by bench/report:
#   RESULT case=ID peer=NAME peer_s=S zidi_s=S ratio=R target=OP+LIMIT met=yes|no [KEY=VALUE...]
# TARGET is the text of the largest ratio zidi/peer the case allows ("< 1.0",
# "<= 1.05"; empty when the case has none: met=n/a). Values hold no blanks
# (a peer name's blanks become "_").

# emit_result CASE PEER PEER_S ZIDI_S TARGET [KEY=VALUE...]
emit_result() {
  local id=$1 peer=${2// /_} ps=$3 zs=$4 target=$5
  shift 5
  python3 - "$id" "$peer" "$ps" "$zs" "$target" "$@" <<'PY'
import sys
cid, peer, ps, zs, target, *extra = sys.argv[1:]
ratio = float(zs) / max(float(ps), 0.001)
t = target.replace(" ", "")
met = "n/a"
if t.startswith("<="):
    met = "yes" if round(ratio, 2) <= float(t[2:]) else "no"
elif t.startswith("<"):
    met = "yes" if round(ratio, 2) < float(t[1:]) else "no"
if "exact=no" in extra or "failed=yes" in extra:
    met = "no"
print("RESULT case=%s peer=%s peer_s=%s zidi_s=%s ratio=%.2f target=%s met=%s%s" % (
    cid, peer, ps, zs, ratio, t or "-", met, "".join(" " + e for e in extra)))
PY
}

# pin_self ARGS...: runs the calling benchmark again pinned, with everything
# it starts, to the two cores of CORES (default 2,3), unless it already is.
pin_self() {
  [ -n "${ZIDI_BENCH_PINNED:-}" ] && return 0
  ZIDI_BENCH_PINNED=1 exec taskset -c "${CORES:-2,3}" "$0" "$@"
}

# slug TEXT: a case id made of TEXT's words.
slug() { echo "$1" | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9.]\+/-/g; s/^-//; s/-$//'; }
