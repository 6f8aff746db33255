#!/usr/bin/env bash
# Installs every system package the build and the tests need, then the pinned Node test peers.
# Idempotent: a second run only checks what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libssl-dev libsecp256k1-dev nlohmann-json3-dev libtomlplusplus-dev
  libspdlog-dev libfmt-dev libhowardhinnant-date-dev tzdata libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev lld socat python3
  nodejs npm ca-certificates
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node may come from outside Debian's packages on some machines: accept any working node and npm.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Node test peers (nostr-tools and its @noble libraries) need Node 20.19 or later; Debian 12's
# own nodejs package is older, so machines of this kind come with Node 20 installed.
if command -v node >/dev/null 2>&1; then
  node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a==20&&b>=19)?0:1)' ||
    echo "warning: Node $(node --version) is older than 20.19; the Node test peers may not run" >&2
fi

if [[ -f tests/peers/package-lock.json ]]; then
  if [[ ! -d tests/peers/node_modules ]] || [[ tests/peers/package-lock.json -nt tests/peers/node_modules/.package-lock.json ]]; then
    (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
