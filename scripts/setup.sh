#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages and the npm
# registry. Safe to run again: it installs only what is missing and runs
# apt-get update only when something is.
set -euo pipefail

DEB_PACKAGES=(
  g++ cmake make pkg-config git ca-certificates curl
  libobs-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libpugixml-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev libisal-dev
  nodejs npm python3 libcli11-dev
  # The Windows lane: the mingw-w64 cross compiler (posix threads), wine to
  # run the 32-bit programs (wine64 for a WOW64 prefix too), dpkg-dev to
  # unpack Debian's source packages.
  g++-mingw-w64-i686-posix wine wine32:i386 wine64 dpkg-dev
  # The fuzz targets: clang with its libFuzzer runtime.
  clang-14 libclang-rt-14-dev
)

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
apt_get() { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }

# Sets `missing` to those of the named packages not installed yet.
find_missing() {
  missing=()
  local pkg
  for pkg in "$@"; do
    # NodeSource's nodejs package carries npm itself and conflicts with Debian's.
    if [ "$pkg" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
}

find_missing "${DEB_PACKAGES[@]}"
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${as_root[@]}" dpkg --add-architecture i386
  fi
  apt_get update -qq
  apt_updated=1
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The OBS plugin's test runs a real, headless OBS Studio; the plugin's window
# builds with Qt 5 Widgets, OBS's toolkit on Debian, and is checked to build
# with Qt 6 as well. Without these packages those tests skip, so a machine
# that cannot install them still runs everything else.
OBS_PACKAGES=(obs-studio xvfb libgl1-mesa-dri xauth qtbase5-dev qt6-base-dev)
find_missing "${OBS_PACKAGES[@]}"
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  [ -n "${apt_updated:-}" ] || apt_get update -qq || true
  apt_get install -y -qq --no-install-recommends "${missing[@]}" ||
    echo "setup: OBS Studio could not be installed; its test will be skipped"
fi

# The interop tests drive the vendor's Node.js client as a black box; it lives
# outside the source tree.
ORV_NODE_DIR=${ORV_NODE_DIR:-/var/tmp/orvmediaupload-node}
if [ ! -d "$ORV_NODE_DIR/node_modules/ali-oss" ]; then
  mkdir -p "$ORV_NODE_DIR"
  echo "setup: installing ali-oss into $ORV_NODE_DIR"
  (cd "$ORV_NODE_DIR" && { [ -f package.json ] || npm init -y >/dev/null; } && npm install --silent --no-audit --no-fund ali-oss@6)
fi
