#!/usr/bin/env bash
# Configures and builds one build type into build/<type, lower case>.
# Usage: scripts/build.sh Release|Debug [ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
type=${1:-Release}; shift || true
dir=build/$(echo "$type" | tr '[:upper:]' '[:lower:]')
export CCACHE_DIR=${CCACHE_DIR:-$PWD/build/.ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
if [[ ! -f $dir/build.ninja ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
fi
jobs=${TAVREL_BUILD_JOBS:-$(nproc)}
cmake --build "$dir" -j "$jobs" -- "$@"
