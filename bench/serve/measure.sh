#!/usr/bin/env bash
# Measures of `lumacap serve` (release build), not a test:
#   1. the CPU the process spends per delivered picture with 0, 1 and 4
#      viewers of the stream (real-time clock, 30 fps, I420 640x480), the
#      added CPU per picture against 0 viewers, and the encoder thread's own
#      share (stats' encodeCpuMs);
#   2. libjpeg-turbo's encoder alone (TurboJPEG, encode_alone.c) on the same
#      kind of pictures, captured from the same camera;
#   3. with --memory SECONDS, the resident memory every 10 s while one viewer
#      watches and one stalled viewer (a tiny receive window, never read)
#      reconnects whenever the server drops it.
#
#   bench/serve/measure.sh [--seconds S] [--memory SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=20 memory=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --memory) memory=$2; shift 2 ;;
    *) echo "measure.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
cmake --preset release -B build/release >/dev/null
cmake --build build/release -j 6 --target lumacap >/dev/null
lumacap=$PWD/build/release/tools/lumacap/lumacap
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

"$lumacap" serve --no-state --port 0 2> "$work/serve.err" &
pid=$!
until grep -q 'http://' "$work/serve.err"; do sleep 0.2; done
url=$(grep -o 'http://[^ ]*' "$work/serve.err")
hz=$(getconf CLK_TCK)
cpu() { awk -v hz="$hz" '{ print ($14 + $15) / hz }' "/proc/$pid/stat"; }
frames() { curl -s "${url}api/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["frames"])'; }
encodems() { curl -s "${url}api/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["stream"]["encodeCpuMs"])'; }

sleep 2  # past the first pictures
declare -A per
for viewers in 0 1 4; do
  for _ in $(seq "$viewers"); do curl -s -o /dev/null "${url}stream" & done
  sleep 1
  c0=$(cpu) f0=$(frames) e0=$(encodems)
  sleep "$seconds"
  c1=$(cpu) f1=$(frames) e1=$(encodems)
  for j in $(jobs -p); do [ "$j" != "$pid" ] && kill "$j" 2>/dev/null; done
  per[$viewers]=$(python3 -c "print(($c1 - $c0) * 1000 / ($f1 - $f0))")
  enc=$(python3 -c "print(($e1 - $e0) / max(1, $f1 - $f0))")
  printf '%d viewers: %s ms CPU per delivered picture over %d pictures (encoder thread %.3f ms)\n' \
    "$viewers" "$(printf '%.3f' "${per[$viewers]}")" "$((f1 - f0))" "$enc"
  sleep 1
done
for viewers in 1 4; do
  printf 'added by %d viewers: %.3f ms per delivered picture\n' "$viewers" \
    "$(python3 -c "print(${per[$viewers]} - ${per[0]})")"
done

if [ "$memory" -gt 0 ]; then
  curl -s -o /dev/null "${url}stream" &
  python3 - "$url" "$memory" "$pid" <<'PY' &
import socket, sys, time, urllib.parse
url, seconds, pid = sys.argv[1], float(sys.argv[2]), sys.argv[3]
u = urllib.parse.urlparse(url)
end = time.time() + seconds
while time.time() < end:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    s.connect((u.hostname, u.port))
    s.sendall(b"GET /stream HTTP/1.1\r\nHost: x\r\n\r\n")
    s.settimeout(1)
    # Never read; wait until the server gives up on us, then come back.
    while time.time() < end:
        try:
            s.send(b"")
            time.sleep(1)
            if s.recv(1, socket.MSG_PEEK) == b"":
                break
        except socket.timeout:
            continue
        except OSError:
            break
    s.close()
PY
  start=$(date +%s)
  while [ $(( $(date +%s) - start )) -lt "$memory" ]; do
    printf 'memory: %ds %s kB resident\n' "$(( $(date +%s) - start ))" \
      "$(awk '/VmRSS/ { print $2 }' "/proc/$pid/status")"
    sleep 10
  done
fi

# The same kind of pictures for libjpeg-turbo alone.
"$lumacap" capture --no-state --format i420 --size 640x480 --count 60 -o "$work/pictures.yuv" \
  2>/dev/null
cc -O2 -o "$work/encode_alone" bench/serve/encode_alone.c -lturbojpeg
printf 'libjpeg-turbo alone: %s\n' "$("$work/encode_alone" "$work/pictures.yuv" 640 480 10)"
kill -INT "$pid"
wait "$pid" || true
