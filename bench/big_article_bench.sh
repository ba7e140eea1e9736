#!/usr/bin/env bash
# A big article through `pelorin relink ARTICLE -o OUT` against copying the
# same file and syncing it (`cp` + `sync`), side by side in one run.
#
#   bench/big_article_bench.sh [plain|links]
#
#   plain   an article of BENCH_ARTICLE_MB (100) MB without links: exported
#           HTML whose pictures are inline (base64), between paragraphs of
#           Chinese and English prose
#   links   the same with BENCH_LINKS (29) picture links to a closed port on
#           127.0.0.1: every transfer fails at once, so the time beyond the
#           plain run is the text's handling of links
#
# Prints, for the median of BENCH_RUNS (5) paired runs (the order
# alternating): the wall time of each, pelorin's CPU time and peak resident
# memory, the ratio of the times (goal: at most 3) and the peak memory over
# the article's size (goal: at most 2.5).
#
# PELORIN names the program to measure; without it the script builds it in
# Release under build/bench-release. Needs /usr/bin/time and python3 (to
# write the article).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-plain}
case $mode in plain | links) ;; *)
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
  ;;
esac
megabytes=${BENCH_ARTICLE_MB:-100}
links=${BENCH_LINKS:-29}
runs=${BENCH_RUNS:-5}
[[ $mode == links ]] || links=0

pelorin=${PELORIN:-}
if [[ -z $pelorin ]]; then
  build="$top/build/bench-release"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELORIN_BUILD_TESTS=OFF \
    -DPELORIN_BUILD_BENCH=OFF -DPELORIN_BUILD_GUI=OFF >/dev/null
  cmake --build "$build" --target pelorin >/dev/null
  pelorin=$build/pelorin
fi

# The work folder lies beside the build, on the disk a user's articles are
# on (not in a memory file system, where sync costs nothing).
work=$(mktemp -d "${BENCH_DIR:-$top/build}/big-article.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A port nothing listens on: bound, then closed.
closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

python3 - "$work/article.html" "$megabytes" "$links" "$closed_port" <<'EOF'
import base64, os, random, sys
path, megabytes, links, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
random.seed(1)
prose = ("<p>这是一篇导出的长文章，图片都内嵌在页面里。段落之间夹着一些英文："
         "the quick brown fox, 12345, and a note (see figure 3)。</p>\n")
picture = base64.b64encode(random.randbytes(48 * 1024)).decode()
block = prose * 40 + '<p><img src="data:image/png;base64,' + picture + '" alt="图"></p>\n'
target = megabytes * 1000 * 1000
count = target // len(block.encode()) + 1
every = max(1, count // links) if links else 0
with open(path, "w", encoding="utf-8") as f:
    written = 0
    for i in range(count):
        f.write(block)
        if every and i % every == 0 and i // every < links:
            f.write('<p><img src="http://127.0.0.1:%d/p%d.png"></p>\n' % (port, i // every))
EOF
size=$(stat -c %s "$work/article.html")

export XDG_CONFIG_HOME="$work/xdg" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" \
  PELORIN_ACCESS_KEY=ak PELORIN_SECRET_KEY=sk PELORIN_BUCKET=bench PELORIN_DOMAIN=cdn.invalid \
  PELORIN_UPLOAD_HOST="127.0.0.1:$closed_port" PELORIN_MANAGE_HOST="127.0.0.1:$closed_port" \
  PELORIN_LIST_HOST="127.0.0.1:$closed_port" PELORIN_PACE_MS=0 PELORIN_RETRIES=0 \
  PELORIN_PICTURE_DIR="$work/png"

# timed NAME COMMAND...: one run; appends "wall cpu peak-KiB" to $work/NAME.
timed() {
  local name=$1 status=0
  shift
  rm -f "$work/out.html"
  sync
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >"$work/$name.log" 2>&1 || status=$?
  # relink exits 1 when links were kept, which the links mode expects.
  if [[ $status -ne 0 && ! ($name == pelorin && $status -eq 1 && $links -gt 0) ]]; then
    echo "$name failed (exit $status):" >&2
    tail -n 20 "$work/$name.log" >&2
    exit 1
  fi
  read -r e u s m < <(tail -n 1 "$work/time")
  echo "$e $(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }') $m" >>"$work/$name"
}
copy() { cp "$work/article.html" "$work/out.html" && sync "$work/out.html"; }
relink() { "$pelorin" relink "$work/article.html" -o "$work/out.html" --quiet; }
export -f copy relink
export work pelorin

for i in $(seq "$runs"); do
  if ((i % 2)); then
    timed copy bash -c copy
    timed pelorin bash -c relink
  else
    timed pelorin bash -c relink
    timed copy bash -c copy
  fi
done
cmp -s "$work/article.html" "$work/out.html" || [[ $links -gt 0 ]] ||
  { echo "the article without links came back changed" >&2; exit 1; }

# median FILE COLUMN
median() { cut -d' ' -f"$2" "$1" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
copy_wall=$(median "$work/copy" 1)
wall=$(median "$work/pelorin" 1)
cpu=$(median "$work/pelorin" 2)
peak=$(median "$work/pelorin" 3)
awk -v size="$size" -v links="$links" -v runs="$runs" -v cw="$copy_wall" -v w="$wall" -v c="$cpu" \
  -v p="$peak" 'BEGIN {
  printf "big article: %.1f MB, %d links, medians of %d paired runs\n", size / 1e6, links, runs
  printf "  %-16s %7.2f s wall\n", "cp + sync", cw
  printf "  %-16s %7.2f s wall  %6.2f s CPU  %7.1f MiB peak\n", "pelorin relink", w, c, p / 1024
  printf "  time ratio %.2f (goal: at most 3)   peak / article %.2f (goal: at most 2.5)\n",
    (cw > 0 ? w / cw : 0), p * 1024 / size
}'
