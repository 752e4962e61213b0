#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages and the npm
# registry, by purpose:
#   bash scripts/setup.sh              everything (what scripts/test.sh needs)
#   bash scripts/setup.sh build        only the library, orvcp, the server and the stand-in tool
#   bash scripts/setup.sh build fuzz   any list of the purposes below
# Safe to run again: it installs only what is missing and runs apt-get update
# only when something is.
set -euo pipefail

# The library and the tools the demo and the quick start build.
BUILD_PACKAGES=(
  g++ cmake make pkg-config
  libobs-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libpugixml-dev
  libcpp-httplib-dev libisal-dev libcli11-dev
)
# The CTest suites (GoogleTest, the Python hosts and the fresh virtual
# environment the Python package is installed into, git and curl for scripts).
TESTS_PACKAGES=(libgtest-dev libgmock-dev python3 python3-venv git ca-certificates curl)
# The interop suites drive the vendor's Node.js client (see install_ali_oss).
NODE_PACKAGES=(nodejs npm)
# The Windows lane: the mingw-w64 cross compilers (posix threads) for the 32-
# and the 64-bit DLL, wine to run their programs (wine64 for the 64-bit
# prefix), dpkg-dev to unpack Debian's source packages, and for the MSVC
# import library and its host llvm-dlltool (llvm-14), clang-cl (clang-14) and
# lld-link (lld-14).
WINDOWS_PACKAGES=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine32:i386 wine64 dpkg-dev
  llvm-14 clang-14 lld-14)
# The fuzz targets: clang with its libFuzzer runtime.
FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)
# bench/ (never part of the test run).
BENCH_PACKAGES=(libbenchmark-dev)
# The OBS plugin's test runs a real, headless OBS Studio; the plugin's window
# builds with Qt 5 Widgets, OBS's toolkit on Debian, and is checked to build
# with Qt 6 as well. Without these packages those tests skip, so a machine
# that cannot install them still runs everything else.
OBS_PACKAGES=(obs-studio xvfb libgl1-mesa-dri xauth qtbase5-dev qt6-base-dev)

ALL_PURPOSES=(build tests node windows fuzz bench obs)
purposes=("$@")
((${#purposes[@]})) || purposes=("${ALL_PURPOSES[@]}")

required=()
optional=()
want_ali_oss=
for purpose in "${purposes[@]}"; do
  case $purpose in
    build) required+=("${BUILD_PACKAGES[@]}") ;;
    tests) required+=("${TESTS_PACKAGES[@]}") ;;
    node) required+=("${NODE_PACKAGES[@]}"); want_ali_oss=1 ;;
    windows) required+=("${WINDOWS_PACKAGES[@]}") ;;
    fuzz) required+=("${FUZZ_PACKAGES[@]}") ;;
    bench) required+=("${BENCH_PACKAGES[@]}") ;;
    obs) optional+=("${OBS_PACKAGES[@]}") ;;
    *) echo "setup: unknown purpose '$purpose' (known: ${ALL_PURPOSES[*]})" >&2; exit 2 ;;
  esac
done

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

apt_updated=
apt_update_once() {
  [ -n "$apt_updated" ] && return 0
  apt_get update -qq
  apt_updated=1
}

find_missing "${required[@]}"
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${as_root[@]}" dpkg --add-architecture i386
  fi
  apt_update_once
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
  installed_any=1
fi

if ((${#optional[@]})); then
  find_missing "${optional[@]}"
  if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    { apt_update_once && apt_get install -y -qq --no-install-recommends "${missing[@]}"; } ||
      echo "setup: OBS Studio could not be installed; its test will be skipped"
    installed_any=1
  fi
fi
# The downloaded packages (near 2 GB with the Windows and OBS tools) are
# installed now; the builds that follow need the disk.
if [ -n "${installed_any:-}" ]; then apt_get clean; fi

# The vendor's Node.js client, a black-box test peer, lives outside the
# source tree.
if [ -n "$want_ali_oss" ]; then
  ORV_NODE_DIR=${ORV_NODE_DIR:-/var/tmp/orvmediaupload-node}
  if [ ! -d "$ORV_NODE_DIR/node_modules/ali-oss" ]; then
    mkdir -p "$ORV_NODE_DIR"
    echo "setup: installing ali-oss into $ORV_NODE_DIR"
    (cd "$ORV_NODE_DIR" && { [ -f package.json ] || npm init -y >/dev/null; } && npm install --silent --no-audit --no-fund ali-oss@6)
  fi
fi
