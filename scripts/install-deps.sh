#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need; does nothing when all are present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ca-certificates clang-format-14
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libnghttp2-dev libssl-dev openssl
  libyaml-cpp-dev libcli11-dev libspdlog-dev libfmt-dev libicu-dev liblmdb-dev libhiredis-dev
  libvips-dev libvips-tools libtesseract-dev tesseract-ocr-eng fonts-dejavu-core imagemagick
  libgtest-dev libgmock-dev libbenchmark-dev curl redis-server
  clang-16 libclang-rt-16-dev libfuzzer-16-dev
  chromium dpkg-dev file systemd
  "$@"
)
# The dashboard tests drive chromium from node; a node installed otherwise that brings its own npm is kept.
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
