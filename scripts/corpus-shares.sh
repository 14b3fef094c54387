#!/usr/bin/env bash
# Prints, per corpus capture, the share of ffprobe's video bytes (from the
# first key frame) and audio bytes (from 0.1 s before it) that the filter
# delivers. Usage: scripts/corpus-shares.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
BRISKLET_SOURCE_DIR=$here "$build/tests/integration_tests" --gtest_filter='Corpus/CorpusShares.*' 2>/dev/null |
  grep '^SHARE ' | sed 's/^SHARE //' | column -t -s $'\t'
