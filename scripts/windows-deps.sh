#!/usr/bin/env bash
# Builds the Windows dependencies of the library for one mingw-w64 target from
# Debian's own source packages, of the versions the Linux build uses:
# OpenSSL (libcrypto, libssl; patched in cmake/windows/openssl), libcurl on
# that OpenSSL, pugixml and libobs's util library, all static; GoogleTest
# from the sources libgtest-dev installs; nlohmann-json's headers. The result is a prefix in a cache folder outside
# the clone, keyed by the versions, the toolchain and this script with its
# patches, and reused while the key holds.
#
#   bash scripts/windows-deps.sh [i686-w64-mingw32 | x86_64-w64-mingw32]
#
# Prints the prefix as its last line of standard output; everything else goes
# to standard error. ORV_MINGW_CACHE moves the cache (default
# /var/cache/orvmediaupload).
set -euo pipefail

triple=${1:-i686-w64-mingw32}
# OpenSSL compiles in the folders it reads its configuration, engines and
# providers from. Its default for mingw is the install prefix, a folder of
# this machine; these are the folders OpenSSL's own Windows builds use, which
# only an administrator can write to.
case "$triple" in
  i686-w64-mingw32) openssl_target=mingw windows_root="C:/Program Files (x86)" ;;
  x86_64-w64-mingw32) openssl_target=mingw64 windows_root="C:/Program Files" ;;
  *) echo "windows-deps: unknown target $triple" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${ORV_MINGW_CACHE:-/var/cache/orvmediaupload}
jobs=$(nproc)
((jobs > 6)) && jobs=6

log() { echo "windows-deps: $*" >&2; }
source_version() { dpkg-query -W -f='${source:Version}' "$1"; }

for tool in "$triple-gcc-posix" "$triple-g++-posix" dpkg-source cmake make; do
  command -v "$tool" >/dev/null || { log "missing $tool (run scripts/setup.sh)"; exit 1; }
done

openssl_version=$(source_version libssl-dev)
curl_version=$(source_version libcurl4-openssl-dev)
pugixml_version=$(source_version libpugixml-dev)
obs_version=$(source_version libobs-dev)
gtest_version=$(dpkg-query -W -f='${Version}' libgtest-dev)
json_version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
compiler_version=$("$triple-g++-posix" --version | head -1)
mingw_version=$(dpkg-query -W -f='${Version}' mingw-w64-common)
key=$({
  echo "$triple $compiler_version $mingw_version"
  echo "openssl $openssl_version curl $curl_version pugixml $pugixml_version obs $obs_version"
  echo "gtest $gtest_version json $json_version"
  cat "$0" "$root"/cmake/windows/toolchain-mingw.cmake "$root"/cmake/windows/libobs-util/* \
    "$root"/cmake/windows/openssl/*
} | sha256sum | cut -c1-16)
prefix=$cache/mingw-$triple-$key
if [ -f "$prefix/.complete" ]; then
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
mkdir -p "$cache" 2>/dev/null || { "${as_root[@]}" mkdir -p "$cache" && "${as_root[@]}" chown "$(id -u)" "$cache"; }
work=$(mktemp -d "$cache/work-$triple-XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/prefix
started=$SECONDS

# Source entries beside the binary ones, for the same suites and components.
src_list=/etc/apt/sources.list.d/orvmediaupload-src.sources
if ! apt-cache showsrc openssl >/dev/null 2>&1 || ! apt-cache showsrc openssl | grep -q '^Package:'; then
  log "adding $src_list"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources
  else
    # One-line format: the same entries as deb-src, in deb822 form.
    grep -E '^deb ' /etc/apt/sources.list | while read -r _ uri suite components; do
      printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n' "$uri" "$suite" "$components"
    done
  fi | "${as_root[@]}" tee "$src_list" >/dev/null
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
fi

# Unpacks package=version into $work/src/<package>. Debian's patches apply;
# a mirror that lacks the .dsc of a security update (it happens) still has the
# upstream tarball of that version, which is then used as it is.
fetch_source() {
  local package=$1 version=$2 dir=$work/src/$1
  mkdir -p "$work/dl/$package"
  (cd "$work/dl/$package" && apt-get source -qq --download-only "$package=$version" >&2) || true
  local dsc
  dsc=$(ls "$work/dl/$package"/*.dsc 2>/dev/null | head -1 || true)
  if [ -n "$dsc" ]; then
    dpkg-source -x -q "$dsc" "$dir" >&2
  else
    local upstream=${version#*:}
    upstream=${upstream%-*}
    local orig
    orig=$(ls "$work/dl/$package/${package}_${upstream}.orig.tar."* 2>/dev/null | grep -v '\.asc$' | head -1 || true)
    [ -n "$orig" ] || { log "no source for $package $version"; exit 1; }
    log "$package: no .dsc on the mirror, using the upstream tarball $(basename "$orig")"
    mkdir -p "$dir"
    tar -xf "$orig" -C "$dir" --strip-components=1
  fi
}

log "sources: openssl $openssl_version, curl $curl_version, pugixml $pugixml_version, obs-studio $obs_version"
fetch_source openssl "$openssl_version"
fetch_source curl "$curl_version"
fetch_source pugixml "$pugixml_version"
fetch_source obs-studio "$obs_version"

log "OpenSSL"
patch -s -d "$work/src/openssl" -p1 <"$root/cmake/windows/openssl/mingw-dll-atexit.patch"
(
  cd "$work/src/openssl"
  # no-pinshared: a static OpenSSL otherwise pins the module it is linked
  # into, so the DLL could never be unloaded once a transfer had run.
  ./Configure "$openssl_target" no-asm no-tests no-shared no-pinshared --cross-compile-prefix="$triple-" \
    --prefix="$stage" --libdir=lib CC=gcc-posix CXX=g++-posix >&2
  make -s -j"$jobs" build_libs OPENSSLDIR="$windows_root/Common Files/SSL" \
    ENGINESDIR="$windows_root/OpenSSL/lib/engines-3" MODULESDIR="$windows_root/OpenSSL/lib/ossl-modules" >&2
  make -s install_dev >&2
) 2>&1 | tail -n 3 >&2

log "libcurl"
(
  cd "$work/src/curl"
  ./configure -q --host="$triple" CC="$triple-gcc-posix" --prefix="$stage" \
    --with-openssl="$stage" --disable-shared --enable-static --disable-ldap --disable-manual \
    --without-libpsl --without-zlib --without-brotli --without-zstd --without-libidn2 \
    --without-nghttp2 --without-libssh2 --without-librtmp --without-ca-bundle --without-ca-path \
    LIBS="-lcrypt32 -lws2_32 -lgdi32 -ladvapi32 -luser32 -lbcrypt" >&2
  make -s -j"$jobs" -C lib >&2
  make -s -C lib install >&2
  make -s -C include install >&2
  make -s install-pkgconfigDATA >&2
) 2>&1 | grep -v '^libtool: warning' | tail -n 3 >&2

toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows/toolchain-mingw.cmake"
  -DORV_MINGW_TRIPLE="$triple" -DORV_MINGW_PREFIX="$stage" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$stage")

log "pugixml"
cmake -S "$work/src/pugixml" -B "$work/build/pugixml" "${toolchain[@]}" -DBUILD_SHARED_LIBS=OFF \
  -DPUGIXML_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/build/pugixml" -j"$jobs" >/dev/null
cmake --install "$work/build/pugixml" >/dev/null

log "GoogleTest"
cmake -S /usr/src/googletest -B "$work/build/googletest" "${toolchain[@]}" -DBUILD_GMOCK=ON \
  -DINSTALL_GTEST=ON >/dev/null
cmake --build "$work/build/googletest" -j"$jobs" >/dev/null
cmake --install "$work/build/googletest" >/dev/null

log "nlohmann-json headers"
mkdir -p "$stage/include" "$stage/share/cmake"
cp -r /usr/include/nlohmann "$stage/include/"
cp -r /usr/share/cmake/nlohmann_json "$stage/share/cmake/"

# libobs's util library alone: the sources that hold the util functions the
# library exports. base.c's four logging functions are renamed away, because
# the library defines its own (the ones util's own code must call).
log "libobs util"
obs=$work/src/obs-studio
patch -s -d "$obs" -p1 <"$root/cmake/windows/libobs-util/platform-windows-mingw.patch"
util_sources=(base bmem config-file dstr lexer platform platform-windows text-lookup threading-windows utf8)
mkdir -p "$work/build/obs-util" "$stage/include/obs/util/windows" "$stage/lib/pkgconfig"
for name in "${util_sources[@]}"; do
  extra=()
  [ "$name" = base ] && extra=(-Dblog=obs_base_blog -Dblogva=obs_base_blogva
    -Dbase_set_log_handler=obs_base_set_log_handler -Dbase_get_log_handler=obs_base_get_log_handler)
  # The prefix map keeps this machine's folders out of __FILE__ (assert texts).
  "$triple-gcc-posix" -std=gnu11 -O2 -g -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0601 "${extra[@]}" \
    -ffile-prefix-map="$work/src/"= \
    -I"$root/cmake/windows/libobs-util" -I"$obs/libobs" -c "$obs/libobs/util/$name.c" \
    -o "$work/build/obs-util/$name.o" &
done
wait
"$triple-ar" crs "$stage/lib/libobs-util.a" "$work/build/obs-util"/*.o
cp "$obs"/libobs/util/*.h "$obs"/libobs/util/*.hpp "$stage/include/obs/util/"
cp "$obs"/libobs/util/windows/*.h "$stage/include/obs/util/windows/"
cp "$root"/cmake/windows/libobs-util/obsconfig.h "$stage/include/obs/"
cat >"$stage/lib/pkgconfig/libobs.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libobs
Description: libobs util library ${obs_version}, static, for $triple
Version: ${obs_version%%+*}
Libs: -L\${libdir} -lobs-util -lwinmm -lpsapi -lshlwapi -lole32 -luuid -lshell32 -ladvapi32
Cflags: -I\${includedir}/obs
EOF

# The licence of everything the DLL links, for its release package
# (scripts/windows-package.sh): one folder per component with its texts, and
# components.txt naming each with its version and licence.
log "licence texts"
licenses=$stage/share/licenses
debian_arch=$(echo "${triple%%-w64-*}" | tr _ -)
gcc_version=$(dpkg-query -W -f='${Version}' "gcc-mingw-w64-$debian_arch-posix")
add_license() {  # component version licence-id file...
  local name=$1 version=$2 id=$3
  shift 3
  mkdir -p "$licenses/$name"
  cp "$@" "$licenses/$name/"
  printf '%s\t%s\t%s\n' "$name" "$version" "$id" >>"$licenses/components.txt"
}
add_license libobs-util "$obs_version" GPL-2.0-or-later "$obs/COPYING"
add_license openssl "$openssl_version" Apache-2.0 "$work/src/openssl/LICENSE.txt"
add_license libcurl "$curl_version" curl "$work/src/curl/COPYING"
add_license pugixml "$pugixml_version" MIT "$work/src/pugixml/LICENSE.md"
add_license nlohmann-json "$json_version" MIT /usr/share/doc/nlohmann-json3-dev/copyright
add_license gcc-runtime "$gcc_version" "GPL-3.0-or-later WITH GCC-exception-3.1" \
  /usr/share/doc/gcc-mingw-w64-base/copyright /usr/share/common-licenses/GPL-3
add_license mingw-w64-runtime "$mingw_version" "ZPL-2.1 and others (see copyright)" \
  "/usr/share/doc/mingw-w64-$debian_arch-dev/copyright"

# Generated .pc files and CMake packages name the staging folder.
grep -rlIF "$stage" "$stage" | while read -r file; do sed -i "s#$stage#$prefix#g" "$file"; done
touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
log "built $prefix in $((SECONDS - started)) s"
echo "$prefix"
