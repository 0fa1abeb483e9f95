#!/usr/bin/env bash
# Configures and builds into the given folder (default build/), with extra CMake arguments.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$top/build"}
shift || true
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -- --quiet
