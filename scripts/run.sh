#!/usr/bin/env bash
# Installs every dependency, builds tavrel-acp in Release and runs it with the given arguments.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bash "$here/install-deps.sh" >&2
bash "$here/build.sh" Release tavrel-acp >&2
exec "$here/../build/release/src/tavrel-acp" "$@"
