#!/usr/bin/env bash
# The main job: builds lumacap (release) and captures from the emulated
# camera. Until the driver's capture path is complete this runs the camera's
# frames through the image library the way the driver does: the emulated
# camera films its built-in scene (`lumacap emulator-frames`), the library
# converts every frame (`lumacap convert`), and ffmpeg turns the pictures
# into something to look at.
#
#   scripts/run.sh [--bus high|full] [--mode compressed|raw] [--count N] [--out DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

bus=high mode=compressed count=30 out=out/capture
while [ $# -gt 0 ]; do
  case "$1" in
    --bus) bus=$2; shift 2 ;;
    --mode) mode=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target lumacap >/dev/null
lumacap=build/release/tools/lumacap/lumacap

# The library takes the raw path only at high speed with full bandwidth.
level=50
if [ "$mode" = raw ]; then level=100; fi
if [ "$mode" = raw ] && [ "$bus" != high ]; then
  echo "run.sh: raw frames need --bus high" >&2; exit 2
fi

rm -rf "$out" && mkdir -p "$out/frames"
"$lumacap" emulator-frames --bus "$bus" --mode "$mode" --count "$count" --out "$out/frames"
"$lumacap" convert --bus "$bus" --format i420 --size 640x480 --level "$level" \
  --control Exposure=1,1,0,0,20,1,10,10 --control WhiteBalance=1,1,0,0,0,0,0,0 \
  --register-log "$out/registers.log" -o "$out/capture.i420" "$out/frames"/frame-*.bin \
  > "$out/results.txt"
delivered=$(grep -c "result 1" "$out/results.txt" || true)
echo "capture: $delivered of $count frames delivered as 640x480 I420 in $out/capture.i420"
echo "capture: $(wc -l < "$out/registers.log") register writes logged in $out/registers.log"

if command -v ffmpeg >/dev/null 2>&1 && [ "$delivered" -gt 0 ]; then
  ffmpeg -loglevel error -y -f rawvideo -pix_fmt yuv420p -s 640x480 -i "$out/capture.i420" \
    -frames:v "$delivered" "$out/frame-%03d.png"
  ffmpeg -loglevel error -y -f rawvideo -pix_fmt yuv420p -s 640x480 -r 30 \
    -i "$out/capture.i420" "$out/capture.mkv"
  echo "capture: pictures in $out/frame-*.png, video in $out/capture.mkv"
fi
