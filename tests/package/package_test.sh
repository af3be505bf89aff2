#!/usr/bin/env bash
# Installs and packages the build tree given as $1, then checks: what cmake --install puts where, the
# Debian package's contents and its Depends (one package for every shared library the binary needs),
# the packaged binary runs, and the systemd user unit passes systemd-analyze verify.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# A command that fails outside fail() names itself, so a failure never passes without a word.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND exited with $?" >&2' ERR

# cmake --install into a real prefix, so that the unit's ExecStart names a binary that exists.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
for file in bin/quellbox share/quellbox/config.yaml share/doc/quellbox/README.md lib/systemd/user/quellbox.service; do
  [ -f "$prefix/$file" ] || fail "cmake --install did not put $file"
done
[ -x "$prefix/bin/quellbox" ] || fail "bin/quellbox is not executable"
unit=$prefix/lib/systemd/user/quellbox.service
grep -qx "ExecStart=$prefix/bin/quellbox --config %E/quellbox/config.yaml" "$unit" || fail "ExecStart in $(cat "$unit")"
grep -qx "Restart=on-failure" "$unit" || fail "the unit does not restart on failure"
grep -qx "WantedBy=default.target" "$unit" || fail "the unit does not start at login"
mkdir -m 700 "$work/runtime"
verify=$(XDG_RUNTIME_DIR=$work/runtime systemd-analyze --user verify "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"

# The Debian package.
cpack --config "$build/CPackConfig.cmake" -B "$work/package" > "$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(echo "$work"/package/quellbox_*_*.deb)
[ -f "$deb" ] || fail "no package built"
[ "$(dpkg-deb -f "$deb" Package)" = quellbox ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 0.1.0 ] || fail "package version"

contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
# The image engine lies under the library folder, whose name depends on the configured prefix.
engine=$(grep -x '\./usr/lib/\(.*/\)\?quellbox/quellbox_image_engine\.so' <<<"$contents") || fail "no image engine in:
$contents"
expected=$(printf '%s\n' ./usr/bin/quellbox ./usr/lib/systemd/user/quellbox.service ./usr/share/doc/quellbox/README.md \
  ./usr/share/quellbox/config.yaml "$engine" | sort)
[ "$contents" = "$expected" ] || fail "package files:
$contents"

root=$work/root
dpkg-deb -x "$deb" "$root"
[ "$("$root/usr/bin/quellbox" --version)" = "quellbox 0.1.0" ] || fail "the packaged binary does not run"
# The packaged unit is the installed one for the /usr prefix.
diff <(sed "s|$prefix|/usr|g" "$unit") "$root/usr/lib/systemd/user/quellbox.service" || fail "packaged unit differs"

# The packaged binary finds the engine through its run path, and the engine finds all it needs.
runpath=$(objdump -p "$root/usr/bin/quellbox" | awk '$1 == "RUNPATH" {print $2}')
[ "$(cd "$root/usr/bin" && realpath -m "${runpath/\$ORIGIN/.}")" = "$(realpath "$(dirname "$root/$engine")")" ] ||
  fail "the binary's run path $runpath does not lead to $engine"
! ldd -r "$root/$engine" 2>&1 | grep -E "not found|undefined symbol" || fail "the image engine does not resolve"

# Every shared library the binary and the engine need comes from a package that Depends names, with a
# version.
depends=$(dpkg-deb -f "$deb" Depends)
depends_names=$(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/ //g')
for library in $(objdump -p "$root/usr/bin/quellbox" "$root/$engine" | awk '$1 == "NEEDED" {print $2}' | sort -u); do
  # Each reader takes the first match but reads to the end: a writer cut off early dies of SIGPIPE,
  # which pipefail would count as a failure.
  path=$(ldconfig -p | awk -v lib="$library" '!found && $1 == lib && /x86-64|x86_64/ {print $NF; found = 1}')
  [ -n "$path" ] || path=$(ldconfig -p | awk -v lib="$library" '!found && $1 == lib {print $NF; found = 1}')
  owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | awk -F: 'NR == 1 {print $1}') || true
  [ -n "$owner" ] || owner=$(dpkg -S "$path" | awk -F: 'NR == 1 {print $1}')
  # The library's package, or a name it provides (libspdlog1.10 provides libspdlog1.10-fmt9).
  names=("$owner" $(dpkg-query -W -f='${Provides}' "$owner" | tr ',' '\n' | sed 's/(.*//; s/ //g'))
  found=
  for name in "${names[@]}"; do
    grep -Fxq "$name" <<<"$depends_names" && found=$name
  done
  [ -n "$found" ] || fail "Depends lacks $owner (for $library): $depends"
done
grep -q "libc6 (>= " <<<"$depends" || fail "Depends has no versioned libc6: $depends"
echo "package and unit OK: $depends"
