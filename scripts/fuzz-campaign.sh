#!/usr/bin/env bash
# Fuzz campaign: builds every libFuzzer target (the fuzz preset: clang,
# ASan + UBSan, every library instrumented) and runs each for a number of
# executions or a time per target, a few targets at once, starting from the
# committed seeds and the saved corpus fuzz/corpus/<target>/. Prints a table
# (executions, seconds, findings) and keeps each target's log, corpus and
# findings (crash-*, leak-*, timeout-*, oom-*) in build/fuzz/campaign/<target>/.
#
#   scripts/fuzz-campaign.sh                      10,000,000 executions per target
#   scripts/fuzz-campaign.sh --time 300           5 minutes per target instead
#   scripts/fuzz-campaign.sh --time 300 --save-corpus
#                                                 and minimise (-merge=1) what was found
#                                                 into fuzz/corpus/<target>/
#
# Options: --runs N, --time SECONDS, --jobs J (targets at once, default 4),
# --targets "a b" (default: all), --no-build, --save-corpus, --corpus-kb K
# (the most a target's saved corpus may hold, default 40: past it the
# smallest inputs of the minimised set are kept). The exit status is 1 when
# any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=10000000
time_per_target=""
jobs=4
targets=""
build=1
save=0
corpus_kb=40
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --time) time_per_target=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --targets) targets=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --save-corpus) save=1; shift ;;
    --corpus-kb) corpus_kb=$2; shift 2 ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

if [ "$build" = 1 ]; then
  scripts/deps.sh
  cmake --preset fuzz -DLUMACAP_WERROR=ON >/dev/null
  cmake --build --preset fuzz -j "$jobs" --target fuzzers
fi

bin=build/fuzz/fuzz
out=build/fuzz/campaign
mkdir -p "$out"
if [ -z "$targets" ]; then
  for f in "$bin"/fuzz_*; do
    if [ -f "$f" ] && [ -x "$f" ]; then targets+=" $(basename "$f")"; fi
  done
fi

export ASAN_OPTIONS=abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# run TARGET: one campaign of one target, in its own folder.
run() {
  local name=$1 dir="$out/$1"
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  local inputs=("$dir/corpus")
  [ -d "fuzz/corpus/$name" ] && inputs+=("fuzz/corpus/$name")
  [ -f "$bin/$name.seeds" ] && inputs+=("$(cat "$bin/$name.seeds")")
  local options=()
  [ -f "$bin/$name.options" ] && read -r -a options <"$bin/$name.options"
  local budget=(-runs="$runs")
  [ -n "$time_per_target" ] && budget=(-max_total_time="$time_per_target")
  # One process per target; a finding ends that target's campaign.
  "$bin/$name" "${budget[@]}" -max_len=65536 -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$dir/" "${options[@]}" "${inputs[@]}" >"$dir/log" 2>&1 || true
  if [ "$save" = 1 ]; then
    mkdir -p "$dir/merged"
    "$bin/$name" -merge=1 -max_len=65536 "${options[@]}" "$dir/merged" "${inputs[@]}" \
      >"$dir/merge.log" 2>&1 || true
    if [ -n "$(ls -A "$dir/merged")" ]; then
      rm -rf "fuzz/corpus/$name"
      mkdir -p "fuzz/corpus/$name"
      # Smallest first, within the budget.
      local budget_bytes=$((corpus_kb * 1024)) used=0 size file
      while read -r size file; do
        [ $((used + size)) -gt "$budget_bytes" ] && break
        cp "$file" "fuzz/corpus/$name/"
        used=$((used + size))
      done < <(find "$dir/merged" -type f -printf '%s %p\n' | sort -n)
    fi
  fi
}

for name in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "--- $name"
  run "$name" &
done
wait

findings=0
printf '\n%-28s %14s %9s %9s %16s\n' target executions seconds findings "corpus (files/KB)"
for name in $targets; do
  dir="$out/$name"
  done_line=$(grep -E '^Done [0-9]+ runs in [0-9]+ second' "$dir/log" | tail -n 1 || true)
  execs=$(grep -E '^stat::number_of_executed_units:' "$dir/log" | awk '{print $2}' | tail -n 1)
  secs=$(echo "$done_line" | awk '{print $5}')
  [ -z "$secs" ] && secs=$(grep -E 'exec/s' "$dir/log" | tail -n 1 | sed -E 's/.*time: ([0-9]+)s.*/\1/;t;d')
  found=$(find "$dir" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | wc -l)
  findings=$((findings + found))
  corpus=fuzz/corpus/$name
  [ "$save" = 1 ] || corpus=$dir/corpus
  files=$(find "$corpus" -type f 2>/dev/null | wc -l)
  kb=$(($(find "$corpus" -type f -printf '%s\n' 2>/dev/null | awk '{s+=$1} END {print s+0}') / 1024))
  printf '%-28s %14s %9s %9s %10s/%-5s\n' "$name" "${execs:-?}" "${secs:-?}" "$found" "$files" "${kb:-0}"
done
[ "$findings" -eq 0 ] || { echo "findings: see $out/<target>/"; exit 1; }
