#!/usr/bin/env bash
# Benchmarks of the S3 backend against s3rver (an S3-compatible server) behind
# the tests' verifying front (every signature checked), side by side with curl
# in the same run.
#
#   bench/s3_bench.sh relink     100 pictures of 200 KB from 4 picture-site
#                                ports, every reply (picture site and front)
#                                held back 50 ms: relink --jobs 8 against curl
#                                --parallel --parallel-max 8 doing the same
#                                downloads and one signed PUT per picture
#                                (curl's --aws-sigv4 with the payload hash)
#   bench/s3_bench.sh multipart  pelorin upload of a 1 GiB file (parts of the
#                                default size): its peak resident memory, and
#                                its time against curl's one signed PUT
#
# Environment: PELORIN (the program) and PELORIN_EMULATOR, else both are built
# in Release under build/bench-release. BENCH_PICTURES (100), BENCH_SIZE
# (204800 bytes), BENCH_SITES (4), BENCH_LATENCY_MS (50), BENCH_RUNS (3: each
# timing is the best of that many runs), BENCH_BIG_MIB (1024),
# PELORIN_DEPS_DIR (where scripts/install-deps put s3rver; build/deps),
# BENCH_FRONT_LOG (a file the front logs every request to).
# Needs node, python3 with botocore, curl and /usr/bin/time. Everything
# listens on 127.0.0.1.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
case $mode in relink | multipart) ;; *)
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
  ;;
esac
pictures=${BENCH_PICTURES:-100}
size=${BENCH_SIZE:-204800}
sites=${BENCH_SITES:-4}
latency=${BENCH_LATENCY_MS:-50}
runs=${BENCH_RUNS:-3}
big_mib=${BENCH_BIG_MIB:-1024}
deps=${PELORIN_DEPS_DIR:-$top/build/deps}
s3rver_js="$deps/s3rver/node_modules/s3rver/bin/s3rver.js"
[[ -f $s3rver_js ]] || { echo "$s3rver_js is missing: run scripts/install-deps" >&2; exit 1; }
[[ $mode == relink ]] || latency=0

pelorin=${PELORIN:-}
emu=${PELORIN_EMULATOR:-}
if [[ -z $pelorin || -z $emu ]]; then
  build="$top/build/bench-release"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELORIN_BUILD_TESTS=OFF \
    -DPELORIN_BUILD_BENCH=OFF -DPELORIN_BUILD_GUI=OFF >/dev/null
  cmake --build "$build" --target pelorin pelorin-storage-emulator >/dev/null
  pelorin=${pelorin:-$build/pelorin}
  emu=${emu:-$build/pelorin-storage-emulator}
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]+"${pids[@]}"}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# wait_line FILE PATTERN: the first line of FILE matching PATTERN, within 30 s.
wait_line() {
  for _ in $(seq 600); do
    grep -m1 -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no \"$2\" in $1:" >&2
  cat "$1" >&2
  return 1
}

# --- s3rver, the front, the emulator's picture sites ---------------------------
mkdir -p "$work/s3data" "$work/pictures" "$work/xdg"
bucket=bench
NODE_OPTIONS=--openssl-legacy-provider node "$s3rver_js" -d "$work/s3data" -a 127.0.0.1 -p 0 \
  --silent --no-vhost-buckets --configure-bucket "$bucket" >"$work/s3rver.log" 2>&1 &
pids+=($!)
s3port=$(wait_line "$work/s3rver.log" 'listening on 127.0.0.1:' | sed 's/.*127\.0\.0\.1://')
python3 "$top/tests/s3/verifying_front.py" --upstream "$s3port" --access-key S3RVER \
  --secret-key S3RVER --latency-ms "$latency" ${BENCH_FRONT_LOG:+--log "$BENCH_FRONT_LOG"} \
  >"$work/front.log" 2>&1 &
pids+=($!)
endpoint="http://127.0.0.1:$(wait_line "$work/front.log" '^listening ' | cut -d' ' -f2)"

export XDG_CONFIG_HOME="$work/xdg" PELORIN_BACKEND=s3 PELORIN_ENDPOINT="$endpoint" \
  PELORIN_BUCKET="$bucket" PELORIN_ACCESS_KEY=S3RVER PELORIN_SECRET_KEY=S3RVER \
  PELORIN_PUBLIC_URL="http://127.0.0.1:$s3port/$bucket" PELORIN_PACE_MS=0 \
  PELORIN_PICTURE_DIR="$work/run"

# --- timing ----------------------------------------------------------------------
# measure NAME COMMAND...: runs it BENCH_RUNS times (with a fresh key prefix
# each), keeps the best wall time; sets wall_NAME, rss_NAME (KiB, peak
# resident memory of its largest process).
run_number=0
measure() {
  local name=$1 best= rss= status
  shift
  for _ in $(seq "$runs"); do
    run_number=$((run_number + 1))
    export PELORIN_KEY_PREFIX="$name-$run_number/" RUN_PREFIX="$name-$run_number/"
    rm -rf "$work/run" "$work/dl"
    mkdir -p "$work/dl"
    status=0
    /usr/bin/time -f '%e %M' -o "$work/time" bash -c '"$@"' bench "$@" >"$work/out.log" 2>&1 ||
      status=$?
    if [[ $status -ne 0 ]]; then
      echo "$name failed (exit $status):" >&2
      tail -n 20 "$work/out.log" >&2
      return 1
    fi
    read -r e m <"$work/time"
    if [[ -z $best ]] || awk -v a="$e" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$e rss=$m
    fi
  done
  printf -v "wall_$name" '%s' "$best"
  printf -v "rss_$name" '%s' "$rss"
  printf '  %-24s %7.2f s wall  %7.1f MiB peak\n' "$name" "$best" \
    "$(awk -v m="$rss" 'BEGIN { print m / 1024 }')"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# put_config FILE KEY SHA256 TYPE: the curl config lines of one signed PUT
# (the payload's hash computed beforehand, outside the timing).
put_config() {
  printf 'url = "%s/%s/%s"\nupload-file = "%s"\n' "$endpoint" "$bucket" "$2" "$1"
  printf 'user = "S3RVER:S3RVER"\naws-sigv4 = "aws:amz:us-east-1:s3"\n'
  printf 'header = "x-amz-content-sha256: %s"\n' "$3"
  printf 'header = "Content-Type: %s"\noutput = /dev/null\nfail\n' "$4"
}

case $mode in
relink)
  for i in $(seq -f '%03g' 0 $((pictures - 1))); do
    { printf '\x89PNG\r\n\x1a\n'; head -c $((size - 8)) /dev/urandom; } >"$work/pictures/p$i.png"
  done
  "$emu" --data "$work/data" --generate-account "$work/account" --bucket unused \
    --pictures "$work/pictures" --picture-sites "$sites" --latency-ms "$latency" \
    --address-file "$work/address" >/dev/null 2>"$work/emulator.log" &
  pids+=($!)
  for _ in $(seq 200); do [[ -s $work/address ]] && break; sleep 0.05; done
  [[ -s $work/address ]] || { echo "the emulator did not start:" >&2; cat "$work/emulator.log" >&2; exit 1; }
  address() { tr ' ' '\n' <"$work/address" | sed -n "s/^$1=//p"; }
  site_list=("$(address pictures)")
  for n in $(seq 2 "$sites"); do site_list+=("$(address "pictures$n")"); done

  for i in $(seq 0 $((pictures - 1))); do
    printf -v name 'p%03d.png' "$i"
    printf '![%d](http://%s/%s)\n' "$i" "${site_list[$((i % sites))]}" "$name"
  done >"$work/article.md"
  (cd "$work/pictures" && sha256sum p*.png) | awk '{ print $1 }' >"$work/hashes"
  {
    for i in $(seq 0 $((pictures - 1))); do
      printf -v name 'p%03d.png' "$i"
      [[ $i -eq 0 ]] || echo next
      printf 'url = "http://%s/%s"\noutput = "%s/dl/%s"\nfail\n' "${site_list[$((i % sites))]}" \
        "$name" "$work" "$name"
    done
  } >"$work/download.cfg"
  # The keys go under the run's prefix: the config is written per run.
  curl_both() {
    local i=0 hash name
    while read -r hash; do
      printf -v name 'p%03d.png' "$i"
      [[ $i -eq 0 ]] || echo next
      put_config "$work/dl/$name" "$RUN_PREFIX$name" "$hash" image/png
      i=$((i + 1))
    done <"$work/hashes" >"$work/upload.cfg"
    curl -sS --parallel --parallel-max 8 -K "$work/download.cfg" &&
      curl -sS --parallel --parallel-max 8 -K "$work/upload.cfg"
  }
  relink() { exec "$pelorin" relink "$work/article.md" -o "$work/out.md" --quiet --jobs 8; }
  export pelorin work endpoint bucket pictures
  export -f relink curl_both put_config

  echo "S3 backend: $pictures pictures of $size bytes from $sites picture-site ports," \
    "every reply held back ${latency} ms (best of $runs)"
  measure relink_jobs8 relink
  measure curl_parallel8 curl_both
  echo "  relink --jobs 8 / curl --parallel-max 8: $(ratio "$wall_relink_jobs8" "$wall_curl_parallel8")x (target <= 1.15)"
  # Every picture must have arrived: relink's last result links them all,
  # and curl's last run stored them all.
  linked=$(grep -c "http://127.0.0.1:$s3port/$bucket/relink_jobs8-" "$work/out.md" || true)
  listed=$("$pelorin" list 2>/dev/null | wc -l)
  if [[ $linked -ne $pictures || $listed -ne $pictures ]]; then
    echo "FAILED: relink linked $linked, curl stored $listed, of $pictures pictures" >&2
    exit 1
  fi
  ;;
multipart)
  runs=${BENCH_RUNS:-1}
  head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$work/big.bin"
  big_hash=$(sha256sum "$work/big.bin" | cut -d' ' -f1)
  upload() { exec "$pelorin" upload "$work/big.bin" --key big.bin; }
  curl_put() {
    put_config "$work/big.bin" "${RUN_PREFIX}big.bin" "$big_hash" application/octet-stream \
      >"$work/put.cfg"
    curl -sS -K "$work/put.cfg"
  }
  export pelorin work endpoint bucket big_hash
  export -f upload curl_put put_config
  echo "S3 backend: pelorin upload of a $big_mib MiB file in parts (best of $runs)"
  measure upload_multipart upload
  measure curl_one_put curl_put
  echo "  peak resident memory, pelorin upload: $(awk -v m="$rss_upload_multipart" \
    'BEGIN { printf "%.1f", m / 1024 }') MiB (target <= 48)"
  echo "  pelorin upload / curl one PUT: $(ratio "$wall_upload_multipart" "$wall_curl_one_put")x"
  ;;
esac
