#!/usr/bin/env bash
# Fetches the pinned header-only usearch release into a build tree with npm
# (the only step of scripts/bootstrap.sh that the build tree itself needs;
# the `pip install .` backend runs it too). Quiet when the headers are
# there. Exits 1 when they are still missing afterwards.
set -uo pipefail

BUILD_DIR="${1:-build}"
USEARCH_VERSION=2.21.4
USEARCH_DIR="$BUILD_DIR/_deps/usearch-$USEARCH_VERSION"
HEADER="$USEARCH_DIR/package/include/usearch/index.hpp"
if [ -f "$HEADER" ]; then exit 0; fi
if ! command -v npm >/dev/null 2>&1; then
  echo "fetch_usearch: no npm to fetch usearch $USEARCH_VERSION (scripts/bootstrap.sh installs it)" >&2
  exit 1
fi
mkdir -p "$USEARCH_DIR"
(cd "$USEARCH_DIR" && npm pack --silent "usearch@$USEARCH_VERSION" >/dev/null \
  && tar -xzf "usearch-$USEARCH_VERSION.tgz" && rm -f "usearch-$USEARCH_VERSION.tgz")
if [ ! -f "$HEADER" ]; then
  echo "fetch_usearch: could not fetch usearch $USEARCH_VERSION into $USEARCH_DIR" >&2
  exit 1
fi
