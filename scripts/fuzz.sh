#!/usr/bin/env bash
# The fuzz targets (fuzz/, a standalone CMake project built with clang++ and libFuzzer): one per
# file, fuzz/TARGET_fuzz.cpp, with its dictionary fuzz/TARGET.dict and its seeds in
# fuzz/seeds/TARGET/. Targets: filter (the rule filter language), json (the strict JSON reader),
# event (the Nostr event reader), command_tokenizer (command lines of agents' permission
# requests), text_cleaning (the text cleaning of run progress and the URL redaction under it),
# run_labels (the step labels of shell command lines).
# Usage:
#   scripts/fuzz.sh build                  configure and build every target into build/fuzz
#   scripts/fuzz.sh run TARGET SECONDS     build if needed, then fuzz TARGET for SECONDS; exits
#                                          non-zero when the fuzzer finds a crash, a leak, a
#                                          sanitizer report or a hang
# Each target's growing corpus is kept in build/fuzz/corpus/TARGET (its seeds are read too);
# findings are written to build/fuzz/artifacts/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/fuzz
export CCACHE_DIR=${CCACHE_DIR:-$PWD/build/.ccache}

# Memory ceiling of the whole fuzzing process and time allowed for one input.
rss_limit_mb=2048
input_timeout_seconds=10

# Longest input tried: for the filter language a little more than the longest filter a rules
# file may hold; for the readers of JSON, room for values nested past the reader's limit.
max_len_bytes() {
  case $1 in
    filter) echo 8192 ;;
    *) echo 16384 ;;
  esac
}

build() {
  local cxx
  cxx=$(command -v clang++-14 || command -v clang++)
  mkdir -p "$dir"
  # Fuzz tests may start together; one of them builds at a time.
  (
    flock 9
    if [[ ! -f $dir/build.ninja ]]; then
      cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    cmake --build "$dir" -j "${TAVREL_BUILD_JOBS:-4}"
  ) 9>"$dir/.build.lock"
}

usage() {
  echo "usage: scripts/fuzz.sh build | run TARGET SECONDS" >&2
  exit 2
}

case ${1:-} in
  build)
    build
    ;;
  run)
    target=${2:-}
    seconds=${3:-}
    [[ -n $target && -n $seconds ]] || usage
    if [[ ! -f fuzz/${target}_fuzz.cpp ]]; then
      echo "scripts/fuzz.sh: no fuzz target '$target' (fuzz/${target}_fuzz.cpp)" >&2
      exit 2
    fi
    build >/dev/null
    mkdir -p "$dir/corpus/$target" "$dir/artifacts/$target"
    exec "$dir/${target}_fuzz" -max_total_time="$seconds" -rss_limit_mb="$rss_limit_mb" \
      -timeout="$input_timeout_seconds" -max_len="$(max_len_bytes "$target")" \
      -dict="fuzz/$target.dict" -print_final_stats=1 -artifact_prefix="$dir/artifacts/$target/" \
      "$dir/corpus/$target" "fuzz/seeds/$target"
    ;;
  *)
    usage
    ;;
esac
