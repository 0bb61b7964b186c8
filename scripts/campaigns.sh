#!/usr/bin/env bash
# The fault campaigns of the whole driver stack (tests/campaigns/): surprise
# removal, packet and request errors, D3/D0 cycles, failing and unanswered
# vendor requests, and whole capture sessions under the verifier's
# low-resources simulation. Builds the release configuration, runs the
# chosen campaigns with their full run counts and prints the table of
# figures (runs, faults injected, restarts, hangs, leaks, crashes,
# violations, failed checks, frames lost) and each finding with the seed
# that repeats it. Not part of the default test command, which runs a
# short smoke run of each campaign.
#
#   scripts/campaigns.sh [CAMPAIGN|all] [--runs N] [--seed S] [--jobs J]
#                        [--first R] [--run-limit SECONDS] [--verbose]
#
# CAMPAIGN: removal, packet-errors, request-errors, power, vendor-requests,
# low-resources (default all). Exit 0 when every campaign is clean.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
esac
campaign=all
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then campaign=$1; shift; fi
jobs=$(( $(nproc 2>/dev/null || echo 2) / 2 ))
[ "$jobs" -ge 1 ] || jobs=1
[ "$jobs" -le 6 ] || jobs=6

build=${LUMACAP_CAMPAIGN_BUILD_DIR:-build/release}
scripts/deps.sh
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target lumacap_campaigns lumacap >/dev/null
exec "$build/tests/campaigns/lumacap_campaigns" "$campaign" --jobs "$jobs" "$@"
