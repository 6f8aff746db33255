#!/usr/bin/env bash
# Builds the runtime kit's tests under ThreadSanitizer (RelWithDebInfo, without AddressSanitizer)
# into build/tsan and runs them RUNS times in a row, stopping at the first failure or report.
# Usage: scripts/tsan.sh [RUNS (default 20)] [gtest filter (default: every test)]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
filter=${2:-*}
dir=build/tsan
export CCACHE_DIR=${CCACHE_DIR:-$PWD/build/.ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
if [[ ! -f $dir/build.ninja ]]; then
  # g++ 12 warns (-Wtsan) on the atomic fences in Asio's handler bookkeeping, and warnings are
  # errors: Asio's fenced blocks are switched off, which TSan understands, and the warning with
  # them.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -Wno-tsan -DBOOST_ASIO_DISABLE_FENCED_BLOCK" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DTAVREL_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$dir" -j "${TAVREL_BUILD_JOBS:-$(nproc)}" -- tests_runtime
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
log=$dir/tsan-run.log
for i in $(seq 1 "$runs"); do
  if ! "$dir/tests/tests_runtime" --gtest_filter="$filter" >"$log" 2>&1; then
    echo "run $i of $runs failed (full output in $log):"
    tail -n 80 "$log"
    exit 1
  fi
  echo "run $i of $runs passed ($(grep -c '^\[       OK \]' "$log") tests)"
done
