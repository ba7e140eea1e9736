#!/usr/bin/env bash
# End-to-end benchmarks of `pelorin relink` against the storage emulator and
# its picture site, each measured side by side with curl in the same run.
#
#   bench/relink_bench.sh latency   100 pictures of 200 KB from 4 picture-site
#                                   ports, every reply held back 50 ms:
#                                   --jobs 8 against --jobs 1, and against curl
#                                   --parallel --parallel-max 8 doing the same
#                                   downloads and one form upload per picture
#   bench/relink_bench.sh plain     the same without the delay: relink --jobs 1
#                                   against curl doing the same transfers one
#                                   after another; CPU per picture; peak
#                                   resident memory of relink --jobs 8
#                                   (also --upload auto: one request per
#                                   picture that fits a block, as curl's form)
#   bench/relink_bench.sh scale     10,000 pictures of 4 KB from 64 picture-site
#                                   ports, replies held back 50 ms, --jobs 128
#                                   --upload auto: pictures per second against
#                                   the bound that the jobs and the round trips
#                                   set; CPU per picture against curl doing
#                                   the same transfers; peak resident memory
#   bench/relink_bench.sh faults    one request in ten fails at random (599, a
#                                   dropped connection, a stall past the
#                                   client's timeout): every picture must be
#                                   relinked and every new address must serve
#                                   the source bytes; exits 1 otherwise
#   bench/relink_bench.sh verify    pelorin verify of 3,000 addresses over 30
#                                   picture-site ports, every reply held back
#                                   50 ms, against curl --parallel --head over
#                                   the same addresses, both with 60 transfers
#                                   at once (2 per host, as verify keeps)
#
# Environment: PELORIN (the program) and PELORIN_EMULATOR, else both are built
# in Release under build/bench-release. BENCH_PICTURES (100), BENCH_SIZE
# (204800 bytes), BENCH_SITES (4), BENCH_LATENCY_MS (50), BENCH_SEED (1),
# BENCH_RUNS (3: each timing is the best of that many runs).
# Needs curl, openssl and /usr/bin/time. Everything listens on 127.0.0.1.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
case $mode in latency | plain | faults | scale | verify) ;; *)
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
  ;;
esac
if [[ $mode == scale ]]; then
  pictures=${BENCH_PICTURES:-10000} size=${BENCH_SIZE:-4096} sites=${BENCH_SITES:-64}
  scale_jobs=${BENCH_JOBS:-128}
elif [[ $mode == verify ]]; then
  pictures=${BENCH_PICTURES:-3000} size=${BENCH_SIZE:-4096} sites=${BENCH_SITES:-30}
fi
pictures=${BENCH_PICTURES:-${pictures:-100}}
size=${BENCH_SIZE:-${size:-204800}}
sites=${BENCH_SITES:-${sites:-4}}
latency=${BENCH_LATENCY_MS:-50}
seed=${BENCH_SEED:-1}
runs=${BENCH_RUNS:-3}
[[ $mode == latency || $mode == scale || $mode == verify ]] || latency=0
[[ $mode != scale ]] || runs=${BENCH_RUNS:-1}
[[ $mode != faults ]] || runs=1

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
pid=
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- the emulator, its picture sites and the account --------------------------
mkdir -p "$work/pictures" "$work/xdg"
for i in $(seq -f '%03g' 0 $((pictures - 1))); do
  { printf '\x89PNG\r\n\x1a\n'; head -c $((size - 8)) /dev/urandom; } >"$work/pictures/p$i.png"
done
"$emu" --data "$work/data" --generate-account "$work/account" --bucket bench \
  --pictures "$work/pictures" --picture-sites "$sites" --latency-ms "$latency" \
  --workers "${BENCH_WORKERS:-256}" \
  --address-file "$work/address" >/dev/null 2>"$work/emulator.log" &
pid=$!
for _ in $(seq 200); do [[ -s $work/address ]] && break; sleep 0.05; done
[[ -s $work/address ]] || { echo "the emulator did not start:" >&2; cat "$work/emulator.log" >&2; exit 1; }
address() { tr ' ' '\n' <"$work/address" | sed -n "s/^$1=//p"; }
upload=$(address upload)
control=$(address control)
site_list=("$(address pictures)")
for n in $(seq 2 "$sites"); do site_list+=("$(address "pictures$n")"); done
IFS=: read -r ak sk <"$work/account"

export XDG_CONFIG_HOME="$work/xdg" PELORIN_ACCESS_KEY="$ak" PELORIN_SECRET_KEY="$sk" \
  PELORIN_BUCKET=bench PELORIN_DOMAIN="$(address download)" PELORIN_UPLOAD_HOST="$upload" \
  PELORIN_MANAGE_HOST="$(address manage)" PELORIN_LIST_HOST="$(address list)" \
  PELORIN_PACE_MS=0 PELORIN_PICTURE_DIR="$work/run"

# The article: one picture a line, the sites taken in turn.
for i in $(seq 0 $((pictures - 1))); do
  printf -v name 'p%03d.png' "$i"
  printf '![%d](http://%s/%s)\n' "$i" "${site_list[$((i % sites))]}" "$name"
done >"$work/article.md"

settings() { curl -sSf -X POST "http://$control/settings" -d "$1" >/dev/null; }
reset() { curl -sSf -X POST "http://$control/reset" >/dev/null; }

# --- timing ----------------------------------------------------------------------
# measure NAME COMMAND...: runs it BENCH_RUNS times (objects removed before
# each), keeps the best wall time; sets wall_NAME, cpu_NAME (user + system,
# children included), rss_NAME (KiB, peak resident memory of its largest
# process).
measure() {
  local name=$1 best= cpu= rss= status
  shift
  for _ in $(seq "$runs"); do
    reset
    rm -rf "$work/run" "$work/dl"
    mkdir -p "$work/dl"
    status=0
    /usr/bin/time -f '%e %U %S %M' -o "$work/time" bash -c '"$@"' bench "$@" >"$work/out.log" 2>&1 ||
      status=$?
    if [[ $status -ne 0 ]]; then
      echo "$name failed (exit $status):" >&2
      tail -n 20 "$work/out.log" >&2
      return 1
    fi
    read -r e u s m <"$work/time"
    if [[ -z $best ]] || awk -v a="$e" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$e cpu=$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }') rss=$m
    fi
  done
  printf -v "wall_$name" '%s' "$best"
  printf -v "cpu_$name" '%s' "$cpu"
  printf -v "rss_$name" '%s' "$rss"
  printf '  %-24s %7.2f s wall  %6.2f s CPU  %6.1f MiB peak\n' "$name" "$best" "$cpu" \
    "$(awk -v m="$rss" 'BEGIN { print m / 1024 }')"
}

# A program without --jobs (before the concurrent transfers) runs every
# relink its one way; the figures then say so.
has_jobs=1
"$pelorin" --help 2>&1 | grep -q -- --jobs || has_jobs=0
relink() {
  if [[ $has_jobs -eq 0 ]]; then
    local args=()
    while [[ $# -gt 0 ]]; do
      case $1 in --jobs | --retries) shift 2 ;; *) args+=("$1"); shift ;; esac
    done
    set -- "${args[@]+"${args[@]}"}"
  fi
  exec "$pelorin" relink "$work/article.md" -o "$work/out.md" --quiet "$@"
}

# curl: the same downloads, then one form upload per picture. A token for the
# bucket lets each form name its own key.
b64() { base64 -w0 | tr '+/' '-_'; }
policy=$(printf '{"scope":"bench","deadline":%d}' $(($(date +%s) + 36000)) | b64)
token="$ak:$(printf '%s' "$policy" | openssl dgst -sha1 -hmac "$sk" -binary | b64):$policy"
{
  for i in $(seq 0 $((pictures - 1))); do
    printf -v name 'p%03d.png' "$i"
    [[ $i -eq 0 ]] || echo next
    printf 'url = "http://%s/%s"\noutput = "%s/dl/%s"\n' "${site_list[$((i % sites))]}" \
      "$name" "$work" "$name"
  done
} >"$work/download.cfg"
{
  for i in $(seq 0 $((pictures - 1))); do
    printf -v name 'p%03d.png' "$i"
    [[ $i -eq 0 ]] || echo next
    printf 'url = "http://%s/"\nform = "token=%s"\nform = "key=curl/%s"\n' "$upload" "$token" "$name"
    printf 'form = "file=@%s/dl/%s;type=image/png"\noutput = /dev/null\n' "$work" "$name"
  done
} >"$work/upload.cfg"
curl_both() { # PARALLEL: empty for one transfer at a time
  curl -sSf $1 -K "$work/download.cfg" && curl -sSf $1 -K "$work/upload.cfg"
}
# verify's reference: one HEAD request per address, nothing kept.
sed -e 's|^output = .*|output = /dev/null|' "$work/download.cfg" >"$work/head.cfg"
curl_head() { curl -sSf --head --parallel --parallel-max "$1" -K "$work/head.cfg"; }
verify() { exec "$pelorin" verify "$work/article.md" --quiet "$@"; }

# measure runs its commands in a fresh bash under /usr/bin/time.
export pelorin work has_jobs
export -f relink curl_both curl_head verify

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

[[ $has_jobs -eq 1 ]] || echo "note: $pelorin has no --jobs or --retries; every relink runs without them"
command=relink
[[ $mode != verify ]] || command=verify
echo "pelorin $command, $pictures pictures of $size bytes from $sites picture-site ports," \
  "replies held back ${latency} ms (best of $runs)"
case $mode in
latency)
  measure relink_jobs8 relink --jobs 8
  measure relink_jobs1 relink --jobs 1
  measure relink_jobs8_auto relink --jobs 8 --upload auto
  measure curl_parallel8 curl_both "--parallel --parallel-max 8"
  echo "  speed-up of --jobs 8 over --jobs 1: $(ratio "$wall_relink_jobs1" "$wall_relink_jobs8")x (target >= 5)"
  echo "  relink --jobs 8 / curl --parallel-max 8: $(ratio "$wall_relink_jobs8" "$wall_curl_parallel8")x (target <= 1.3)"
  echo "  relink --jobs 8 --upload auto / curl --parallel-max 8: $(ratio "$wall_relink_jobs8_auto" "$wall_curl_parallel8")x (target <= 1.1)"
  ;;
scale)
  # The bound: every picture is two round trips (its download, its one form
  # upload), and at most `jobs` transfers are under way at any time.
  measure relink_scale relink --jobs "$scale_jobs" --upload auto
  measure curl_scale curl_both "--parallel --parallel-max $scale_jobs"
  bound=$(awk -v j="$scale_jobs" -v l="$latency" 'BEGIN { printf "%.0f", j * 1000 / (2 * l) }')
  rate=$(awk -v n="$pictures" -v w="$wall_relink_scale" 'BEGIN { printf "%.0f", n / w }')
  echo "  pictures per second: $rate; the bound of $scale_jobs transfers of two ${latency} ms round" \
    "trips: $bound; $(awk -v r="$rate" -v b="$bound" 'BEGIN { printf "%.0f", 100 * r / b }')% (target >= 90%)"
  echo "  CPU per picture: relink $(awk -v c="$cpu_relink_scale" -v n="$pictures" \
    'BEGIN { printf "%.3f", c * 1000 / n }') ms, curl $(awk -v c="$cpu_curl_scale" -v n="$pictures" \
    'BEGIN { printf "%.3f", c * 1000 / n }') ms: $(ratio "$cpu_relink_scale" "$cpu_curl_scale")x (target <= 1.2)"
  echo "  peak resident memory, relink --jobs $scale_jobs: $(awk -v m="$rss_relink_scale" \
    'BEGIN { printf "%.1f", m / 1024 }') MiB (target <= 64)"
  ;;
plain)
  measure relink_jobs1 relink --jobs 1
  measure curl_sequential curl_both ""
  measure relink_jobs8 relink --jobs 8
  echo "  relink --jobs 1 / curl one at a time: $(ratio "$wall_relink_jobs1" "$wall_curl_sequential")x (target <= 1.2)"
  echo "  CPU per picture, relink --jobs 1: $(awk -v c="$cpu_relink_jobs1" -v n="$pictures" \
    'BEGIN { printf "%.2f", c * 1000 / n }') ms (curl: $(awk -v c="$cpu_curl_sequential" \
    -v n="$pictures" 'BEGIN { printf "%.2f", c * 1000 / n }') ms)"
  echo "  peak resident memory, relink --jobs 8: $(awk -v m="$rss_relink_jobs8" \
    'BEGIN { printf "%.1f", m / 1024 }') MiB (target <= 48)"
  ;;
verify)
  # Every address is alive; verify keeps at most 2 requests per host, so 60
  # at once over 30 hosts, and curl gets the same 60.
  verify_jobs=$((sites * 2))
  measure verify_all verify --jobs "$verify_jobs"
  measure curl_head curl_head "$verify_jobs"
  echo "  verify / curl --parallel --head: $(ratio "$wall_verify_all" "$wall_curl_head")x (target <= 1.3)"
  echo "  CPU: verify $cpu_verify_all s, curl $cpu_curl_head s; peak resident memory of verify:" \
    "$(awk -v m="$rss_verify_all" 'BEGIN { printf "%.1f", m / 1024 }') MiB"
  ;;
faults)
  # Stalls outlast the client's longest wait (30 s without progress).
  settings "{\"faultRate\":0.1,\"faultKinds\":[\"status\",\"close\",\"stall\"],\"faultSeed\":$seed,\"stallMs\":35000}"
  status=0
  measure relink_faults relink --jobs 8 --retries 5 || status=$?
  settings '{"faultRate":0}'
  faulted=$(curl -sSf "http://$control/requests" | grep -c '"status":\(599\|0\)' || true)
  echo "  requests that failed on purpose: $faulted"
  [[ $status -eq 0 ]] || { echo "FAILED: relink did not relink every picture" >&2; exit 1; }
  # Line i of the result must point at an object holding picture i.
  wrong=0
  i=0
  while IFS= read -r line; do
    printf -v name 'p%03d.png' "$i"
    url=$(sed -n 's/^!\[[0-9]*\](\(.*\))$/\1/p' <<<"$line")
    if [[ -z $url || $url == *"${site_list[$((i % sites))]}"* ]]; then
      echo "  picture $i was not relinked: $line" >&2
      wrong=$((wrong + 1))
    elif ! curl -sSf "$url" -o "$work/check" || ! cmp -s "$work/check" "$work/pictures/$name"; then
      echo "  picture $i: $url does not serve its source bytes" >&2
      wrong=$((wrong + 1))
    fi
    i=$((i + 1))
  done <"$work/out.md"
  [[ $i -eq $pictures ]] || { echo "FAILED: the result has $i lines, not $pictures" >&2; exit 1; }
  if [[ $wrong -ne 0 ]]; then
    echo "FAILED: $wrong of $pictures pictures wrong or missing" >&2
    exit 1
  fi
  echo "  every picture relinked; every new address serves its source bytes"
  ;;
esac
