#!/usr/bin/env bash
# Installs every dependency, builds the whole tree with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the full test suite through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh Debug
if [[ -x scripts/fuzz.sh ]]; then bash scripts/fuzz.sh build; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build/debug
ctest --output-on-failure -j "$(nproc)" --timeout 300
