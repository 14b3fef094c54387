#!/usr/bin/env bash
# The main job: installs what the build needs, builds everything in
# build/ and runs the brisklet command line on its demo stream.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
deps_install build

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j"$(jobs)"

echo
echo "Built in build/:"
for f in build/libbrisklet.so build/brisklet build/libbrisklet_filter.a; do
  [ -e "$f" ] && echo "  $f"
done
if [ -x build/brisklet ] && build/brisklet play --help >/dev/null 2>&1; then
  echo
  echo "Playing the demo stream:"
  build/brisklet play --seconds 5
fi
