#!/usr/bin/env bash
# The main job: installs what it needs, builds lumacap (release) and captures
# from the emulated camera through the whole driver, as Windows would drive
# it: `lumacap info`, `lumacap formats`, a capture of the built-in scene at
# 640x480 to Y4M and to motion-JPEG AVI, and a PNG still picture. Prints
# where the files are and the capture's summary.
#
#   scripts/run.sh [--bus high|full] [--count N] [--out DIR]
#   scripts/run.sh --serve [--port N] [--bus high|full] [--out DIR]
#
# With --serve it runs `lumacap serve` on the emulated camera instead: the
# live picture and the control panel in a browser, at the address it prints
# (127.0.0.1, port 8080 unless --port says otherwise; 0 picks a free one),
# until Ctrl-C.
#
# Everything goes into a new folder of the script's own (out/run-<time> by
# default; the registry state of the runs is kept there too). An existing
# --out is used only when an earlier run of this script made it; any other
# existing folder is refused, and nothing outside the folder is deleted.
set -euo pipefail
cd "$(dirname "$0")/.."

bus=high count=90 out="" serve=0 port=8080
while [ $# -gt 0 ]; do
  case "$1" in
    --bus) bus=${2:?--bus needs high or full}; shift 2 ;;
    --count) count=${2:?--count needs a number}; shift 2 ;;
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    --serve) serve=1; shift ;;
    --port) port=${2:?--port needs a number}; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$bus" in high|full) ;; *) echo "run.sh: --bus must be high or full" >&2; exit 2 ;; esac
case "$count" in ''|*[!0-9]*|0) echo "run.sh: --count must be a positive number" >&2; exit 2 ;; esac
case "$port" in ''|*[!0-9]*) echo "run.sh: --port must be a number" >&2; exit 2 ;; esac

# The folder: made here, and marked as made here.
marker=.lumacap-run
if [ -z "$out" ]; then
  base="out/run-$(date +%Y%m%d-%H%M%S)"
  out=$base
  n=1
  while [ -e "$out" ]; do out="$base-$n"; n=$((n + 1)); done
fi
if [ -e "$out" ] || [ -L "$out" ]; then
  if [ ! -d "$out" ] || [ -L "$out" ] || [ ! -f "$out/$marker" ]; then
    echo "run.sh: $out exists and was not made by run.sh; choose a new --out" >&2
    exit 1
  fi
else
  mkdir -p "$out"
  echo "made by scripts/run.sh; run.sh may write into this folder again" > "$out/$marker"
fi

# The release build (LUMACAP_RUN_BUILD_DIR names another build folder).
build=${LUMACAP_RUN_BUILD_DIR:-build/release}
scripts/deps.sh
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target lumacap >/dev/null
lumacap=$build/tools/lumacap/lumacap
# The emulated camera at --bus; the registry state lives in the folder.
camera=(--bus "$bus" --state "$out/registry.reg")

if [ "$serve" = 1 ]; then
  echo "== lumacap serve: the emulated camera in a browser (Ctrl-C to stop)"
  # lumacap prints the address to open once it listens.
  exec "$lumacap" serve "${camera[@]}" --port "$port"
fi

echo "== lumacap info"
"$lumacap" info "${camera[@]}" | tee "$out/info.txt"
echo
echo "== lumacap formats"
"$lumacap" formats "${camera[@]}" | tee "$out/formats.txt"
"$lumacap" formats --json "${camera[@]}" > "$out/formats.json"
echo
# One capture; its summary (standard error) is kept beside the output.
capture() {
  local ext=$1
  echo "== lumacap capture: $count frames of the built-in scene, I420 640x480, to $ext"
  if "$lumacap" capture "${camera[@]}" --format i420 --size 640x480 --count "$count" \
      --skip 8 -o "$out/capture.$ext" 2> "$out/capture-$ext.txt"; then
    cat "$out/capture-$ext.txt"
  else
    cat "$out/capture-$ext.txt" >&2
    echo "run.sh: the $ext capture failed" >&2
    exit 1
  fi
  echo
}
capture y4m
capture avi
echo "== lumacap still"
"$lumacap" still "${camera[@]}" -o "$out/still.png"
echo

echo "== results in $out"
echo "  camera:          $out/info.txt, formats in $out/formats.txt (JSON: formats.json)"
echo "  Y4M video:       $out/capture.y4m"
echo "  AVI video:       $out/capture.avi"
echo "  still picture:   $out/still.png"
echo "  registry state:  $out/registry.reg"
echo "  summaries:       $out/capture-y4m.txt, $out/capture-avi.txt"
sed 's/^/    /' "$out/capture-y4m.txt"
