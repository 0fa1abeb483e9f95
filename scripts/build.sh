#!/usr/bin/env bash
# Configures and builds into the given folder (default build/), with extra CMake arguments; the
# program (scripts/run) and the tests (scripts/test) are built with the same flags, so that one
# build serves both. QUOR_BUILD_TARGET, when set, builds that target alone (e.g. threads_tests)
# instead of all. The configure step is quiet when all is well (its output is shown when it
# fails); the build shows its own progress.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$top/build"}
shift || true
"$top/scripts/install-deps.sh"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Line tables only: the stack traces of a failure keep their files and lines, and the variables'
# debug information, which only a debugger reads, no longer takes a good part of the compile time.
# Arguments given after these (a sanitizer build's) take precedence.
if ! cmake -S "$top" -B "$dir" -G Ninja "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "$@" \
    >"$log" 2>&1; then
    cat "$log"
    exit 1
fi
echo "Building in $dir"
cmake --build "$dir" ${QUOR_BUILD_TARGET:+--target "$QUOR_BUILD_TARGET"}
