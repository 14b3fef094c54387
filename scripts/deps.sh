#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when they
# are missing. Sourced by the other scripts: `deps_install build|tools|test|ci`.
set -euo pipefail

BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
                libcli11-dev nlohmann-json3-dev libcurl4-openssl-dev libavcodec-dev libswscale-dev)
# What the tools beside the program need: GStreamer's RTSP server library
# for the RTSP peer (tools/rtspserver) and the plugins it serves with.
TOOL_PACKAGES=(libgstrtspserver-1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base
               gstreamer1.0-plugins-good gstreamer1.0-plugins-bad)
# Judges and peers of the tests: ffmpeg/ffprobe make and inspect real streams;
# libzvbi decodes teletext; the tools above and VLC's RTSP output are the
# tests' peers.
TEST_PACKAGES=(ffmpeg gstreamer1.0-tools libzvbi-dev vlc-bin vlc-plugin-base "${TOOL_PACKAGES[@]}")
# What only CI runs besides the tests: the Windows cross-build (dpkg-dev
# unpacks the curl source package it builds libcurl from); clang and
# its run-time libraries for the libFuzzer targets.
CI_PACKAGES=(g++-mingw-w64-x86-64 dpkg-dev clang libclang-rt-dev)

deps_install() {
  local wanted=("${BUILD_PACKAGES[@]}")
  case "${1:-build}" in
    tools) wanted+=("${TOOL_PACKAGES[@]}") ;;
    test) wanted+=("${TEST_PACKAGES[@]}") ;;
    ci) wanted+=("${TEST_PACKAGES[@]}" "${CI_PACKAGES[@]}") ;;
  esac
  local missing=()
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}

# Number of parallel jobs for the build and the tests.
jobs() { nproc 2>/dev/null || echo 2; }

# Runs a build's test suite with every core busy. The suite runs many
# real-time tests side by side (writers, RTSP servers, live graphs), so a
# test that fails is run once more on its own, unloaded: one that passes
# then is named as a timing fault under load to look into, one that fails
# again fails the run.
run_ctest() {
  local dir="$1" timeout="${2:-600}"
  if ctest --test-dir "$dir" -j"$(jobs)" --output-on-failure --timeout "$timeout"; then
    return 0
  fi
  local failed
  failed="$(cat "$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true)"
  [ -n "$failed" ] || return 1
  echo "=== failed under load, run again one at a time: ===" >&2
  echo "$failed" >&2
  ctest --test-dir "$dir" --rerun-failed --output-on-failure --timeout "$timeout" || return 1
  echo "=== these tests failed under load and passed alone (timing faults to look into): ===" >&2
  echo "$failed" >&2
}
