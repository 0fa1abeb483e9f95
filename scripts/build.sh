#!/usr/bin/env bash
# Configures and builds into the given folder (default build/), with extra CMake arguments.
# QUOR_BUILD_TARGET, when set, builds that target alone (e.g. threads_tests) instead of all.
# Quiet when all is well; the tools' output is shown when a step fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$top/build"}
shift || true
"$top/scripts/install-deps.sh"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake -S "$top" -B "$dir" -G Ninja "$@" >"$log" 2>&1 || ! cmake --build "$dir" ${QUOR_BUILD_TARGET:+--target "$QUOR_BUILD_TARGET"} >>"$log" 2>&1; then
    cat "$log"
    exit 1
fi
