#!/usr/bin/env bash
# Writes ten typical images that assistants are sent (screenshots of code and text, phone and camera
# photos, diagrams and charts) into the given directory, made with the vips command-line tools, so that
# the image benchmark always measures the same files.
#   bench/make_images.sh <directory>
set -euo pipefail
out=${1:?usage: make_images.sh <directory>}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

paragraph() {  # <repeats>
  local text="fn handle_request(state: &AppState, request: ChatCompletionRequest) -> Result<Response> {
    let route = state.pipeline.classify(&request.messages)?; // the intent decides the road
    match route { Route::LocalOnly => answer_locally(request), _ => forward(state, request).await }
}
error[E0308]: mismatched types: expected struct Response, found enum Option at src/server/roads.rs:42:17"
  # Pango markup: the text's own angle brackets and ampersands are escaped.
  for _ in $(seq "$1"); do printf '%s\n' "$text"; done | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g'
}

# Black text on white at the given size: a screenshot of an editor or a page.
screenshot() {  # <file> <width> <height> <dpi> <repeats>
  vips text "$tmp/mask.v" "$(paragraph "$5")" --width $(($2 - 80)) --dpi "$4" --font "DejaVu Sans Mono"
  vips invert "$tmp/mask.v" "$tmp/ink.v"
  vips embed "$tmp/ink.v" "$tmp/page.v" 40 40 "$2" "$3" --extend white
  vips colourspace "$tmp/page.v" "$1" srgb
}

# Light text on a dark background: a terminal.
terminal() {  # <file> <width> <height>
  vips text "$tmp/mask.v" "$(paragraph 14)" --width $(($2 - 60)) --dpi 180 --font "DejaVu Sans Mono"
  vips linear "$tmp/mask.v" "$tmp/lit.v" 0.8 30 --uchar
  vips embed "$tmp/lit.v" "$tmp/term.v" 30 30 "$2" "$3" --extend background --background 30
  vips colourspace "$tmp/term.v" "$1" srgb
}

# Smooth light and colour with fine grain: a photo. Saved as JPEG at quality 92 unless named .png.
photo() {  # <file> <width> <height>
  vips xyz "$tmp/xy.v" "$2" "$3"
  vips extract_band "$tmp/xy.v" "$tmp/x.v" 0
  vips extract_band "$tmp/xy.v" "$tmp/y.v" 1
  vips linear "$tmp/x.v" "$tmp/r.v" "$(awk "BEGIN { print 200 / $2 }")" 30
  vips linear "$tmp/y.v" "$tmp/g.v" "$(awk "BEGIN { print 180 / $3 }")" 40
  vips gaussnoise "$tmp/n.v" "$2" "$3" --mean 120 --sigma 40
  vips gaussblur "$tmp/n.v" "$tmp/b.v" 3
  vips bandjoin "$tmp/r.v $tmp/g.v $tmp/b.v" "$tmp/rgb.v"
  vips cast "$tmp/rgb.v" "$tmp/u.v" uchar
  vips copy "$tmp/u.v" "$tmp/photo.v" --interpretation srgb
  case "$1" in
    *.png) vips copy "$tmp/photo.v" "$1" ;;
    *) vips copy "$tmp/photo.v" "$1[Q=92]" ;;
  esac
}

# Flat boxes and thin lines: an architecture diagram or a chart.
diagram() {  # <file> <width> <height> <step>
  vips black "$tmp/d.v" "$2" "$3" --bands 3
  vips linear "$tmp/d.v" "$tmp/w.v" 1 250 --uchar
  vips xyz "$tmp/grid.v" "$2" "$3"
  vips boolean_const "$tmp/grid.v" "$tmp/m.v" and "$(($4 - 1))"
  vips relational_const "$tmp/m.v" "$tmp/lines.v" equal 0
  vips extract_band "$tmp/lines.v" "$tmp/vl.v" 0
  vips extract_band "$tmp/lines.v" "$tmp/hl.v" 1
  vips boolean "$tmp/vl.v" "$tmp/hl.v" "$tmp/l.v" or
  vips ifthenelse "$tmp/l.v" "$tmp/d.v" "$tmp/w.v" "$tmp/diag.v"
  vips copy "$tmp/diag.v" "$1" --interpretation srgb
}

screenshot "$out/01-screenshot-4k.png" 3840 2160 300 16
screenshot "$out/02-screenshot-retina.png" 2880 1800 220 14
screenshot "$out/03-screenshot-laptop.png" 1280 800 96 9
terminal "$out/04-terminal-qhd.png" 2560 1440
photo "$out/05-photo-4000x3000.jpg" 4000 3000
photo "$out/06-phone-portrait.jpg" 3024 4032
photo "$out/07-photo-small.jpg" 800 600
photo "$out/08-photo-as-png.png" 2400 1600
diagram "$out/09-diagram.png" 1600 1200 64
diagram "$out/10-chart-wide.png" 2400 1000 16
