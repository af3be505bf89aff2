#!/usr/bin/env bash
# Configures and builds the project. Uses ccache when it is installed, keyed on paths relative to the
# checkout's parent so that several checkouts share hits.
#   scripts/build.sh         everything, into build/ (Release with debug info, g++)
#   scripts/build.sh fuzz    the fuzz targets, into build-fuzz/ (clang 16 with libFuzzer and sanitizers)
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd .. && pwd)}" CCACHE_NOHASHDIR=1
fi
if [ "${1:-}" = fuzz ]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
    -DQUELLBOX_FUZZ=ON "${launcher[@]}" >/dev/null
  cmake --build build-fuzz -j "$(nproc)" --target fuzz_targets
else
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
  cmake --build build -j "$(nproc)"
fi
