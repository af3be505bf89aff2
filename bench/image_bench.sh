#!/usr/bin/env bash
# The image pipeline's codec beside vipsthumbnail and ImageMagick's convert -thumbnail, on the same
# files, each scaling to fit 1024 pixels: every tool runs as one process per image (start-up included),
# pinned to one core (BENCH_CORE, default 0), RUNS times (default 7); the median CPU time (user and
# system) is shown, which other work on a shared machine disturbs far less than wall time.
# Then the bytes and the provider's image tokens before and after, on the ten typical images of
# bench/make_images.sh.
#   bench/image_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh time >/dev/null
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELLBOX_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target image_shrink >/dev/null
shrink=build-bench/bench/image_shrink
core=${BENCH_CORE:-0}
runs=${RUNS:-7}
# Debian's own binary, whatever else PATH may put first under the name convert.
magick=/usr/bin/convert-im6.q16
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bench/make_images.sh "$work/images" >/dev/null

# Median CPU time (user and system) in milliseconds of `runs` runs of a command.
median_ms() {
  for _ in $(seq "$runs"); do
    /usr/bin/time -f '%U %S' -o "$work/time" taskset -c "$core" "$@" >/dev/null
    awk '{ print ($1 + $2) * 1000 }' "$work/time"
  done | sort -n | awk '{ a[NR] = $1 } END { printf "%.0f", a[int((NR + 1) / 2)] }'
}

echo "Scaling to fit 1024 pixels, median CPU time of $runs runs, one process per image, on core $core (ms):"
printf '%-28s %10s %14s %10s %12s %12s\n' file quellbox vipsthumbnail convert "q/vips" "q/convert"
for name in 01-screenshot-4k.png 05-photo-4000x3000.jpg; do
  in="$work/images/$name"
  ext=${name##*.}
  ours=$(median_ms "$shrink" 1 "$in")
  vips=$(median_ms vipsthumbnail "$in" --size 1024 -o "$work/vips-out.$ext[Q=75,strip]")
  im=$(median_ms "$magick" "$in" -thumbnail 1024x1024 -quality 75 "$work/im-out.$ext")
  printf '%-28s %10s %14s %10s %12s %12s\n' "$name" "$ours" "$vips" "$im" \
    "$(awk "BEGIN { printf \"%.2f\", $ours / $vips }")" "$(awk "BEGIN { printf \"%.2f\", $ours / $im }")"
done

echo
echo "In-process, mean of $runs runs, and what the ten typical images cost before and after:"
taskset -c "$core" "$shrink" "$runs" "$work"/images/* | tee "$work/table"
awk 'NR > 1 { b += $3; bo += $4; t += $7; to += $8 }
     END { printf "total: %d bytes -> %d bytes (%.1f%%), %d image tokens -> %d (%d saved, %.1f%%)\n",
           b, bo, 100 * (b - bo) / b, t, to, t - to, 100 * (t - to) / t }' "$work/table"
