#!/usr/bin/env bash
# The main job: installs what the build and the tools need, builds
# everything in build/ and runs the brisklet command line on its demo
# stream. Every program it names below is built, or it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
deps_install tools

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j"$(jobs)"

echo
echo "Built in build/:"
missing=0
for f in build/libbrisklet.so build/brisklet build/libbrisklet_filter.a build/tools/brisklet-tswriter \
         build/tools/rtspserver/brisklet_rtspserver; do
  if [ -e "$f" ]; then
    echo "  $f"
  else
    echo "  $f was not built" >&2
    missing=1
  fi
done
[ "$missing" -eq 0 ] || exit 1
echo
echo "Playing the demo stream:"
build/brisklet play --seconds 5
