#!/usr/bin/env bash
# Builds clipforge as what it is meant to be, a 32-bit Windows DLL: Debian's
# mingw-w64 i686 cross compiler and the Win32 headers it ships stand in for
# platform/win32. Checks that the DLL's export table holds EncodeAVI and
# nothing else, then, when Wine is installable from Debian's packages, runs
# a small test program against the DLL under Wine and compares the AVI file
# it writes with the native build's, byte for byte.
#
#   scripts/build-win32-dll.sh [BUILD_DIR]     (default /tmp/build-win32-dll)
#
# Not part of the default test run; installs what it needs itself.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-/tmp/build-win32-dll}
mkdir -p "$out"
out=$(cd "$out" && pwd)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

need=()
for p in g++-mingw-w64-i686 gcc-mingw-w64-i686 binutils-mingw-w64-i686; do
  have "$p" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "win32-dll: installing ${need[*]}" >&2
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
fi

CC=i686-w64-mingw32-gcc
CXX=i686-w64-mingw32-g++
OBJDUMP=i686-w64-mingw32-objdump

echo "=== building clipforge.dll"
sources=(clipforge/avibatch.cpp clipforge/avilayout.cpp clipforge/encodeavi.cpp
         clipforge/fileio.cpp clipforge/jpegframe.cpp)
$CXX -std=c++20 -O2 -Wall -Wextra -Wno-unused-parameter -Werror -I"$root" \
  -DCLIPFORGE_BUILDING_DLL -shared -o "$out/clipforge.dll" "${sources[@]}" \
  -static-libgcc -static-libstdc++ -Wl,--exclude-all-symbols \
  -Wl,--out-implib,"$out/libclipforge.dll.a"
$CC -std=c11 -O2 -Wall -Wextra -Werror -o "$out/dllsmoke.exe" tests/clipforge/win32dll/dllsmoke.c

echo "=== export table"
file "$out/clipforge.dll" 2>/dev/null || true
$OBJDUMP -p "$out/clipforge.dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | tee "$out/exports.txt"
exports=$(grep -E '^\s*\[\s*[0-9]+\]' "$out/exports.txt" | awk '{print $NF}' | sort | tr '\n' ' ')
if [ "$exports" != "EncodeAVI " ]; then
  echo "win32-dll: FAIL: the DLL exports '$exports', expected only EncodeAVI" >&2
  exit 1
fi
if ! $OBJDUMP -f "$out/clipforge.dll" | grep -q "pei-i386"; then
  echo "win32-dll: FAIL: clipforge.dll is not a 32-bit x86 DLL" >&2
  exit 1
fi
echo "win32-dll: exports only EncodeAVI (32-bit x86 DLL)"

echo "=== Wine"
if ! command -v wine >/dev/null 2>&1 || ! have wine32:i386; then
  echo "win32-dll: installing wine and wine32 (i386)" >&2
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  if ! { $SUDO apt-get update -q && $SUDO apt-get install -y -q --no-install-recommends wine wine32:i386; }; then
    echo "win32-dll: Wine could not be installed from Debian's packages; the DLL was built and its exports checked, but not run" >&2
    exit 0
  fi
fi

# Pictures to feed both builds: baseline JPEGs from ffmpeg's encoder.
work="$out/run"
rm -rf "$work" && mkdir -p "$work/wine" "$work/native"
for i in 1 2 3; do
  ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=$((96 * i))x$((64 * i))" -frames:v 1 \
    -q:v $((i + 1)) -y "$work/p$i.jpg"
done
cp "$work"/p*.jpg "$work/wine/"
cp "$out/clipforge.dll" "$out/dllsmoke.exe" "$work/wine/"

export WINEPREFIX="$out/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
(cd "$work/wine" && wine dllsmoke.exe p1.jpg p2.jpg p3.jpg p2.jpg) | tr -d '\r' | tee "$work/wine.txt"

# The native build of the same sources, through the command line's
# one-call-per-picture path.
echo "=== native build for comparison"
cmake -S "$root" -B "$out/native" -DCMAKE_BUILD_TYPE=Release -DLUMACAP_BUILD_TESTS=OFF \
  -DLUMACAP_BUILD_BENCH=OFF >/dev/null
cmake --build "$out/native" -j"$(nproc)" --target clipforge_cli >/dev/null
(cd "$work" && "$out/native/tools/clipforge/clipforge" --per-call -o native/avi_test_2.avi \
  p1.jpg p2.jpg p3.jpg p2.jpg >/dev/null)
if cmp "$work/wine/avi_test_2.avi" "$work/native/avi_test_2.avi"; then
  echo "win32-dll: the DLL under Wine wrote the same $(stat -c %s "$work/wine/avi_test_2.avi") bytes as the native build"
else
  echo "win32-dll: FAIL: the DLL under Wine and the native build wrote different files" >&2
  exit 1
fi
