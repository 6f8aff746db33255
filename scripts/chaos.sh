#!/usr/bin/env bash
# The full chaos run (not part of CI): 200 messages over 20 channels answered by 4 agents while
# the relay is dropped 100 times and agents are killed with SIGKILL 20 times, at random moments.
# It passes when every message is answered exactly once and no process is left, and prints its
# figures (messages, answered, duplicates, lost, relay drops, agent kills, wall time).
# The short version of the same run is in the end-to-end suite (Chaos.ShortRun...).
# Usage: scripts/chaos.sh [Debug|Release]   (TAVREL_CHAOS_SEED=<n> repeats a run's choices)
set -euo pipefail
cd "$(dirname "$0")/.."
type=${1:-Debug}
dir=build/$(echo "$type" | tr '[:upper:]' '[:lower:]')
bash scripts/build.sh "$type" tavrel-acp tests_e2e
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$dir/tests/tests_e2e" --gtest_also_run_disabled_tests \
  --gtest_filter=Chaos.DISABLED_FullRunAnswersEveryMessageOnce
echo "machine after the run: load average $(cut -d' ' -f1-3 /proc/loadavg)"
