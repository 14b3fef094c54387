#!/usr/bin/env bash
# Installs what the build and the tests need, builds in build/ and runs
# the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
deps_install test

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j"$(jobs)"
run_ctest build
