#!/usr/bin/env bash
# Prints the peer table: each of our paths beside the peer doing the same work,
# measured on one pinned core, ours and the peer alternating over ROUNDS rounds.
# Each run reports the median of its repetitions; the ratio of a round is
# ours / peer (< 1: we are faster) and the table shows the median of the
# per-round ratios.
#
#   bench/peers.sh [build-dir]        (default build/perf-rel, a release build)
#   CORE=3 ROUNDS=5 REPS=5 MIN_TIME=0.2 bench/peers.sh
#   ONLY=decoder bench/peers.sh       (rows whose name contains the word)
#
# Build first: cmake --preset release -B build/perf-rel &&
#   cmake --build build/perf-rel -j4 --target bench_imagelib bench_rawpath \
#     bench_emulator bench_clipforge
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/perf-rel}
core=${CORE:-3}
rounds=${ROUNDS:-5}
reps=${REPS:-5}
min_time=${MIN_TIME:-0.2}
only=${ONLY:-}

# name | binary | our benchmark | peer benchmark | target ratio | peer text
rows=(
  "compressed frame -> I420 (ImgLibProcessFrame)|bench/bench_imagelib|BM_ProcessFrame_I420/0|BM_Peer_TurboJpeg420_ToYuv|0.85|libjpeg-turbo tjDecompressToYUV2, q75 4:2:0"
  "the decoder alone|bench/bench_imagelib|BM_Decode_Full|BM_Peer_TurboJpeg420_ToYuv|0.70|same"
  "RGB24 writer|bench/bench_imagelib|BM_Write_RGB24/0|BM_Peer_Libyuv_I420ToRGB24/0|1.00|libyuv I420ToRGB24"
  "YUY2 writer|bench/bench_imagelib|BM_Write_YUY2/0|BM_Peer_Libyuv_I420ToYUY2/0|1.00|libyuv I420ToYUY2"
  "raw frame -> I420|bench/bench_rawpath|BM_LibraryRawPath/format:2/size:0|BM_OpenCvRawPipeline|0.35|OpenCV demosaic+matrix+I420+LUT+sharpen+blur"
  "RGB24 writer in the raw path's bands|bench/bench_rawpath|BM_Writer_InRawPathBands/format:1/manual_time|BM_Peer_Libyuv_FromI420/format:1|1.00|libyuv I420ToRGB24"
  "YUY2 writer in the raw path's bands|bench/bench_rawpath|BM_Writer_InRawPathBands/format:3/manual_time|BM_Peer_Libyuv_FromI420/format:3|1.00|libyuv I420ToYUY2"
  "emulated camera, compressed frame|bench/bench_emulator|BM_CompressedFrame|BM_PeerTurboJpeg422|2.00|libjpeg-turbo encoding the same picture"
  "emulated camera, compressed encoder alone (no sensor exposure)|bench/bench_emulator|BM_CompressedEncode|BM_PeerTurboJpeg422|2.00|same"
  "emulated camera, raw frame (absolute, < 2 ms)|bench/bench_emulator|BM_RawFrame||-|-"
  "clipforge command line --as-is, 10,000 JPEGs|bench/bench_clipforge|BM_CommandLine/10000/real_time|BM_FfmpegCopy/10000/real_time|0.50|ffmpeg -f image2 -c:v copy, whole process"
)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Median real time (microseconds) of one benchmark, one pinned run.
measure() {
  local binary=$1 name=$2 reps_here=$3
  local filter="^${name}\$"
  taskset -c "$core" "$build/$binary" --benchmark_filter="$filter" \
    --benchmark_repetitions="$reps_here" --benchmark_min_time="$min_time" \
    --benchmark_report_aggregates_only=true --benchmark_format=json \
    >"$tmp/out.json" 2>"$tmp/err.txt" || { cat "$tmp/err.txt" >&2; return 1; }
  python3 - "$tmp/out.json" "$name" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
for b in data["benchmarks"]:
    if b.get("aggregate_name") == "median" and b["run_name"] == sys.argv[2]:
        print(b["real_time"] * scale[b["time_unit"]])
        break
else:
    sys.exit("no median for " + sys.argv[2])
PY
}

printf '| path | ours | peer | ratio (median of %d rounds) | target | peer |\n' "$rounds"
printf '|---|---|---|---|---|---|\n'
for row in "${rows[@]}"; do
  IFS='|' read -r label binary ours peer target peertext <<<"$row"
  [[ -n "$only" && "$label" != *"$only"* ]] && continue
  if [[ ! -x "$build/$binary" ]]; then
    printf '| %s | (not built: %s) | | | %s | %s |\n' "$label" "$binary" "$target" "$peertext"
    continue
  fi
  # The whole-process clipforge runs take long: fewer repetitions per round.
  r=$reps
  [[ "$binary" == *clipforge* ]] && r=3
  : >"$tmp/rounds"
  for ((i = 0; i < rounds; ++i)); do
    o=$(measure "$binary" "$ours" "$r")
    if [[ -n "$peer" ]]; then
      p=$(measure "$binary" "$peer" "$r")
    else
      p=0
    fi
    echo "$o $p" >>"$tmp/rounds"
  done
  python3 - "$tmp/rounds" "$label" "$target" "$peertext" <<'PY'
import statistics, sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
label, target, peertext = sys.argv[2], sys.argv[3], sys.argv[4]
def fmt(us):
    return f"{us / 1000:.2f} ms" if us >= 1000 else f"{us:.1f} µs"
ours = statistics.median(o for o, _ in rows)
if rows[0][1] > 0:
    peer = statistics.median(p for _, p in rows)
    ratio = statistics.median(o / p for o, p in rows)
    ok = "" if target == "-" else (" ✓" if ratio <= float(target) else " ✗")
    print(f"| {label} | {fmt(ours)} | {fmt(peer)} | {ratio:.2f}{ok} | ≤ {target} | {peertext} |")
else:
    print(f"| {label} | {fmt(ours)} | - | - | - | - |")
PY
done
