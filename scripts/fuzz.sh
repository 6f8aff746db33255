#!/usr/bin/env bash
# The filter-language fuzzer (fuzz/, a standalone CMake project built with clang++ and libFuzzer).
# Usage:
#   scripts/fuzz.sh build          configure and build into build/fuzz
#   scripts/fuzz.sh run SECONDS    build if needed, then fuzz for SECONDS; exits non-zero when
#                                  the fuzzer finds a crash, a leak, a sanitizer report or a hang
# The growing corpus is kept in build/fuzz/corpus (the seeds in fuzz/seeds are read too);
# findings are written to build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/fuzz
export CCACHE_DIR=${CCACHE_DIR:-$PWD/build/.ccache}

# Memory ceiling of the whole fuzzing process and time allowed for one input.
rss_limit_mb=2048
input_timeout_seconds=10
# Longest input tried: a little more than the longest filter a rules file may hold.
max_len_bytes=8192

build() {
  local cxx
  cxx=$(command -v clang++-14 || command -v clang++)
  if [[ ! -f $dir/build.ninja ]]; then
    cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$dir" -j "${TAVREL_BUILD_JOBS:-4}"
}

case ${1:-} in
  build)
    build
    ;;
  run)
    seconds=${2:?usage: scripts/fuzz.sh run SECONDS}
    build >/dev/null
    mkdir -p "$dir/corpus" "$dir/artifacts"
    exec "$dir/filter_fuzz" -max_total_time="$seconds" -rss_limit_mb="$rss_limit_mb" \
      -timeout="$input_timeout_seconds" -max_len="$max_len_bytes" -dict=fuzz/filter.dict \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" fuzz/seeds
    ;;
  *)
    echo "usage: scripts/fuzz.sh build | run SECONDS" >&2
    exit 2
    ;;
esac
