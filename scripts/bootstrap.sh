#!/usr/bin/env bash
# Installs everything the build needs on a Debian 12 machine. Idempotent and
# quiet when all is present; safe to run before every build.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  liblmdb-dev libgraphblas-dev libgomp1
  libzstd-dev libsnappy-dev liblz4-dev libbrotli-dev zlib1g-dev
  libstemmer-dev libicu-dev unicode-data libroaring-dev libre2-dev
  libhowardhinnant-date-dev tzdata libfmt-dev python3-dateutil
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-dev python3-pytest python3-venv python3-pip
  libsqlite3-dev python3-networkx python3-lmdb python3-numpy python3-igraph python3-hnswlib
  strace
  clang-format
)
# The fuzz targets and sanitized builds need clang-19 with libFuzzer and the
# sanitizer runtimes; only `make fuzz` (and CI) asks for them.
if [ "${QF_SANITIZER_TOOLS:-0}" = "1" ]; then
  PACKAGES+=(clang-19 libfuzzer-19-dev libclang-rt-19-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm fetches the header-only usearch release; a machine may already carry a
# newer Node.js than Debian's, in which case Debian's npm must not replace it.
if ! command -v npm >/dev/null 2>&1; then
  echo "bootstrap: installing npm"
  export DEBIAN_FRONTEND=noninteractive
  ${SUDO:-} apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

# usearch is header-only; fetch the pinned release into the build tree.
bash "$(dirname "$0")/fetch_usearch.sh" "${1:-build}"
