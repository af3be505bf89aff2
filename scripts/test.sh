#!/usr/bin/env bash
# Installs what is missing, fails on C++ files that drift from .clang-format, builds, and runs every
# test through CTest; then builds the fuzz targets in their own clang tree and replays their seed
# corpus through them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-format.sh
scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
scripts/build.sh fuzz
ctest --test-dir build-fuzz --output-on-failure -j "$(nproc)"
