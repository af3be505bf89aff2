#!/usr/bin/env bash
# Builds the shortening corpus from tools on this machine and reports, per input and mode, bytes and
# estimated tokens before and after, what came through, and the speed on 1 MiB of logs, pinned to
# one core (BENCH_CORE, default 0).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELLBOX_TESTS=OFF >/dev/null
cmake --build build-bench --target shortening_bench >/dev/null
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
bench/make_corpus.sh "$corpus" >/dev/null
taskset -c "${BENCH_CORE:-0}" build-bench/bench/shortening_bench "$corpus" --benchmark_min_time=1 "$@"
