#!/usr/bin/env bash
# Fuzzes each target for the given number of seconds, one after the other (or only the targets
# named): fuzz/run.sh SECONDS [TARGET...]. New inputs go to build-fuzz/corpus/<target>/, crashers to
# build-fuzz/artifacts/<target>/; a crasher worth keeping is copied into fuzz/corpus/<target>/ so that
# the corpus replay in CTest guards against its return. A target's dictionary of tokens,
# fuzz/<target>.dict, is used when there is one. Extra libFuzzer flags come from FUZZ_FLAGS.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: fuzz/run.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
scripts/build.sh fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
status=0
for target in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$target" "build-fuzz/artifacts/$target"
  echo "== $target: ${seconds}s"
  dict=()
  [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  # shellcheck disable=SC2086
  build-fuzz/fuzz/fuzz_"$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$target/" "${dict[@]}" ${FUZZ_FLAGS:-} \
    "build-fuzz/corpus/$target" "fuzz/corpus/$target" || status=1
done
exit $status
