#!/usr/bin/env bash
# Throughput of the storage emulator for 4 MiB make-block requests sent by
# curl on loopback: one curl process sending COUNT blocks over one kept-alive
# connection, then STREAMS such processes at once.
#
#   bench/emulator_mkblk.sh [COUNT] [STREAMS]     (defaults: 128 2)
#
# Uses $PELORIN_EMULATOR when set, else builds a Release emulator under
# build/bench-release. Needs curl and openssl (for the token).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-128}
streams=${2:-2}

emu=${PELORIN_EMULATOR:-}
if [[ -z $emu ]]; then
  build="$top/build/bench-release"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELORIN_BUILD_TESTS=OFF \
    -DPELORIN_BUILD_BENCH=OFF -DPELORIN_BUILD_GUI=OFF >/dev/null
  cmake --build "$build" --target pelorin-storage-emulator >/dev/null
  emu="$build/pelorin-storage-emulator"
fi

work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

key() { head -c 30 /dev/urandom | base64 | tr '+/' '-_'; }
ak=$(key)
sk=$(key)
printf '%s:%s\n' "$ak" "$sk" >"$work/account"
"$emu" --data "$work/data" --accounts-file "$work/account" --bucket bench >"$work/addr" &
pid=$!
for _ in $(seq 100); do grep -q upload= "$work/addr" 2>/dev/null && break; sleep 0.05; done
upload=$(sed -n 's/.*upload=\([^ ]*\).*/\1/p' "$work/addr")
[[ -n $upload ]] || { echo "emulator did not start" >&2; exit 1; }

b64() { base64 -w0 | tr '+/' '-_'; }
policy=$(printf '{"scope":"bench","deadline":%d}' $(($(date +%s) + 3600)) | b64)
sign=$(printf '%s' "$policy" | openssl dgst -sha1 -hmac "$sk" -binary | b64)
token="$ak:$sign:$policy"
head -c 4194304 /dev/urandom >"$work/block"

urls=()
for _ in $(seq "$count"); do urls+=(-o /dev/null "http://$upload/mkblk/4194304"); done

# One curl process, COUNT requests on one connection; prints the statuses.
send() {
  curl -s -w '%{http_code}\n' -H "Authorization: UpToken $token" \
    -H 'Content-Type: application/octet-stream' -H 'Expect:' --data-binary @"$work/block" "${urls[@]}"
}

run() {
  local n=$1 start end codes
  start=$(date +%s%N)
  codes=$(for _ in $(seq "$n"); do send & done; wait)
  end=$(date +%s%N)
  local bad
  bad=$(grep -vc '^200$' <<<"$codes" || true)
  [[ $bad -eq 0 ]] || { echo "$bad requests failed" >&2; exit 1; }
  local bytes=$((n * count * 4194304))
  awk -v b="$bytes" -v ns="$((end - start))" -v n="$n" -v c="$count" \
    'BEGIN { s = ns / 1e9; printf "%d stream(s) x %d blocks of 4 MiB: %.2f s, %.0f MB/s (%.0f MiB/s)\n", n, c, s, b / s / 1e6, b / s / 1048576 }'
}

# CPU seconds the emulator has used so far.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$pid/stat"; }

send >/dev/null  # warm-up
rm -rf "$work/data/blocks"/* 2>/dev/null || true
before=$(cpu)
run 1
run "$streams"
after=$(cpu)
# Wall-clock figures depend on what else the machine runs; the emulator's own
# CPU time per byte does not.
awk -v b="$(((1 + streams) * count * 4194304))" -v c0="$before" -v c1="$after" \
  'BEGIN { printf "emulator CPU: %.2f s for %.0f MB, %.0f MB per CPU-second\n", c1 - c0, b / 1e6, b / 1e6 / (c1 - c0) }'
