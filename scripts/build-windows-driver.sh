#!/usr/bin/env bash
# Builds lumacap.sys, the driver as a 64-bit Windows kernel-mode driver:
# every source of driver/ (class layer, minidriver, configuration store,
# image library) compiled by Debian's mingw-w64 x86-64 cross compiler against
# the Windows kernel headers mingw-w64 ships. winbuild/ shadows the platform/
# headers the driver includes with those kernel headers; nothing else
# changes. Linked with no C or C++ runtime against ntoskrnl.exe, HAL.dll,
# USBD.SYS, ks.sys and stream.sys, then checked with objdump -p.
#
#   scripts/build-windows-driver.sh [BUILD_DIR]    (default /tmp/build-windows-driver)
#
# Not part of the default test run by itself (scripts/test.sh calls it when
# the cross compiler is installed); installs what it needs itself.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-/tmp/build-windows-driver}
mkdir -p "$out/obj"
out=$(cd "$out" && pwd)

have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
need=()
for p in g++-mingw-w64-x86-64 mingw-w64-x86-64-dev binutils-mingw-w64-x86-64; do
  have "$p" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "windows-driver: installing ${need[*]}" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
fi

CXX=x86_64-w64-mingw32-g++
OBJDUMP=x86_64-w64-mingw32-objdump
DLLTOOL=x86_64-w64-mingw32-dlltool
sysroot=/usr/x86_64-w64-mingw32
fail() { echo "windows-driver: FAIL: $*" >&2; exit 1; }

# Kernel-mode code: no hosted library, no exceptions or RTTI, no stack
# protector (it needs the runtime's cookie). The warning set is the native
# build's (cmake/Lumacap.cmake, GCC), as errors. winbuild/ comes first in the
# quote search path, so "platform/..." resolves to the shadow headers; the
# ddk folder is on the path because strmini.h includes <ntddk.h> by that name.
cxxflags=(-std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector
          -fno-threadsafe-statics
          -Wall -Wextra -Wno-unused-parameter -Wno-array-bounds -Wno-stringop-overflow
          -Wno-stringop-overread -Wno-restrict -Werror
          -iquote "$root/winbuild" -iquote "$root" -I"$sysroot/include/ddk")

echo "=== compiling driver/ against the Windows kernel headers"
mapfile -t sources < <(cd "$root" && find driver -name '*.cpp' | sort)
sources+=(winbuild/layoutchecks.cpp)
objects=()
pids=()
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
for src in "${sources[@]}"; do
  obj="$out/obj/$(echo "$src" | tr '/' '_').o"
  objects+=("$obj")
  $CXX "${cxxflags[@]}" -c "$root/$src" -o "$obj" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || fail "compiling failed"
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || fail "compiling failed"; done
echo "windows-driver: ${#sources[@]} files compiled"

# Without a C runtime nothing would run static constructors: every global
# must be constant-initialised.
for obj in "${objects[@]}"; do
  if $OBJDUMP -h "$obj" | grep -qE '\.ctors|\.init_array'; then
    fail "$(basename "$obj") needs a static constructor (no runtime runs it)"
  fi
done
echo "windows-driver: no static constructors"

echo "=== linking lumacap.sys"
# DriverEntry has C linkage: the image's entry is that symbol itself.
x86_64-w64-mingw32-nm "$out/obj/driver_minidriver_driverentry.cpp.o" |
  awk '$2=="T" && $3=="DriverEntry" {found=1} END {exit !found}' ||
  fail "no DriverEntry with C linkage in driverentry.cpp"
$DLLTOOL --def "$root/winbuild/stream.def" --output-lib "$out/libstream.a"
# libgcc supplies only compiler helpers (stack probes, the processor-feature
# probe); it has no runtime of its own. libksguid holds the KS GUIDs.
$CXX -o "$out/lumacap.sys" "${objects[@]}" -nostdlib -nostartfiles \
  -Wl,--subsystem,native -Wl,--entry,DriverEntry -Wl,--image-base,0x140000000 \
  -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va \
  -Wl,--file-alignment,0x200 -Wl,--section-alignment,0x1000 -Wl,--no-undefined \
  -Wl,--exclude-all-symbols -Wl,--strip-debug \
  -L"$out" -lstream -lks -lksguid -lusbd -lhal -lntoskrnl -lgcc

echo "=== PE checks (objdump -p)"
$OBJDUMP -p "$out/lumacap.sys" >"$out/pe.txt"
$OBJDUMP -h "$out/lumacap.sys" >"$out/sections.txt"
pass() { echo "windows-driver: PASS: $*"; }

grep -qE 'file format pei-x86-64' "$out/pe.txt" || fail "not a PE32+ x86-64 image"
grep -qE '^Magic\s+020b' "$out/pe.txt" || fail "optional header is not PE32+"
pass "machine x86-64 (PE32+)"

grep -qE '^Subsystem\s+00000001' "$out/pe.txt" || fail "subsystem is not native: $(grep '^Subsystem' "$out/pe.txt")"
pass "subsystem native"

# The entry point must be DriverEntry's address.
entry=$(awk '/^AddressOfEntryPoint/{print $2}' "$out/pe.txt")
base=$(awk '/^ImageBase/{print $2}' "$out/pe.txt")
driverentry=$(x86_64-w64-mingw32-nm "$out/lumacap.sys" 2>/dev/null | awk '$3=="DriverEntry"{print $1}')
[ -n "$driverentry" ] || fail "DriverEntry not found in the symbol table"
[ $((16#$driverentry)) -eq $((16#$base + 16#$entry)) ] ||
  fail "entry point 0x$entry is not DriverEntry (0x$driverentry - 0x$base)"
pass "entry DriverEntry (RVA 0x$entry)"

mapfile -t dlls < <(awk '/DLL Name:/{print $3}' "$out/pe.txt" | sort -u)
allowed=" ntoskrnl.exe HAL.dll USBD.SYS ks.sys stream.sys "
for d in "${dlls[@]}"; do
  case "$allowed" in *" $d "*) ;; *) fail "imports from $d" ;; esac
done
grep -q 'DLL Name: ntoskrnl.exe' "$out/pe.txt" || fail "no imports from ntoskrnl.exe"
pass "imports only from: ${dlls[*]}"

# objdump -h prints each section's flags ("CONTENTS, ALLOC, LOAD, READONLY,
# CODE"); a code section without READONLY is writable and executable.
wx=$(awk '/^ *[0-9]+ /{name=$2; getline; if ($0 ~ /CODE/ && $0 !~ /READONLY/) print name}' "$out/sections.txt")
[ -z "$wx" ] || fail "writable and executable sections: $wx"
code=$(awk '/^ *[0-9]+ /{name=$2; getline; if ($0 ~ /CODE/) print name}' "$out/sections.txt")
[ -n "$code" ] || fail "no code section found in the section table (objdump output not understood)"
pass "no writable-and-executable section (code: $(echo $code))"

size=$(stat -c %s "$out/lumacap.sys")
echo "windows-driver: lumacap.sys is $size bytes ($out/lumacap.sys)"

echo "=== installation INF"
scripts/check-inf.sh "$out/lumacap.sys"
