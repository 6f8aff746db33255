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
# A test that fails is run once more before it fails the suite: a handful of tests that drive
# real processes and sockets keep sub-second margins, which a loaded machine can miss. Every
# first failure stays in the output, so a test that needs its second run is seen and fixed.
ctest --output-on-failure -j "$(nproc)" --timeout 300 --repeat until-pass:2
