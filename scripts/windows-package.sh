#!/usr/bin/env bash
# The release step of the Windows DLL: OrvMediaUpload-<version>-win32.zip and
# -win64.zip, one per mingw build tree (build/win32 and build/win64 as
# scripts/windows-lane.sh leaves them). Each holds what `cmake --install`
# puts in place (the DLL, its mingw import library, OrvMediaUpload.lib and
# its .def for MSVC hosts, the headers, the CMake and pkg-config files), the
# README for hosts (docs/windows-hosts.md), LICENSE and LICENSE.GPL-3,
# THIRD-PARTY-NOTICES with the licence of every library linked into the DLL
# (gathered by scripts/windows-deps.sh), and SHA256SUMS of all of it.
#
#   bash scripts/windows-package.sh [--out DIR] [BUILD_DIR...]
#
# DIR defaults to dist/; the build trees to build/win32 and build/win64.
# Prints the path of each zip.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/dist
if [ "${1:-}" = --out ]; then
  out=$(mkdir -p "$2" && cd "$2" && pwd)
  shift 2
fi
builds=("$@")
((${#builds[@]})) || builds=("$root/build/win32" "$root/build/win64")

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }

for build in "${builds[@]}"; do
  [ -f "$build/CMakeCache.txt" ] || { echo "windows-package: $build is no build tree" >&2; exit 1; }
  triple=$(cache_value ORV_MINGW_TRIPLE "$build")
  deps=$(cache_value ORV_MINGW_PREFIX "$build")
  version=$(cache_value CMAKE_PROJECT_VERSION "$build")
  case "$triple" in
    i686-*) arch=win32 ;;
    x86_64-*) arch=win64 ;;
    *) echo "windows-package: $build is not a mingw build (ORV_MINGW_TRIPLE '$triple')" >&2; exit 1 ;;
  esac
  licenses=$deps/share/licenses
  [ -f "$licenses/components.txt" ] ||
    { echo "windows-package: $licenses/components.txt is missing (scripts/windows-deps.sh makes it)" >&2; exit 1; }

  name=OrvMediaUpload-$version-$arch
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' EXIT
  cmake --build "$build" --target orvmediaupload orv_msvc_import_library >/dev/null
  cmake --install "$build" --prefix "$stage/$name" >/dev/null
  for required in bin/OrvMediaUpload.dll lib/OrvMediaUpload.dll.a lib/OrvMediaUpload.lib lib/OrvMediaUpload.def; do
    [ -f "$stage/$name/$required" ] || { echo "windows-package: the install lacks $required" >&2; exit 1; }
  done
  cp "$root/docs/windows-hosts.md" "$stage/$name/README-hosts.md"
  cp "$root/LICENSE" "$stage/$name/LICENSE"
  cp /usr/share/common-licenses/GPL-3 "$stage/$name/LICENSE.GPL-3"
  {
    echo "Libraries linked into bin/OrvMediaUpload.dll ($arch), each with its licence."
    while IFS=$'\t' read -r component component_version license; do
      echo
      echo "================================================================================"
      echo "$component $component_version -- $license"
      echo "================================================================================"
      for text in "$licenses/$component"/*; do
        echo
        echo "--- $(basename "$text")"
        echo
        cat "$text"
      done
    done <"$licenses/components.txt"
  } >"$stage/$name/THIRD-PARTY-NOTICES"
  (cd "$stage/$name" && find . -type f ! -name SHA256SUMS | sed 's#^\./##' | LC_ALL=C sort |
    xargs -d '\n' sha256sum >SHA256SUMS)

  mkdir -p "$out"
  zip=$out/$name.zip
  rm -f "$zip"
  # Entries in name order with one fixed time, so the same tree gives the same zip.
  python3 - "$stage" "$name" "$zip" <<'EOF'
import os, sys, zipfile
stage, name, target = sys.argv[1:]
entries = []
for folder, _, files in os.walk(os.path.join(stage, name)):
    for file in files:
        path = os.path.join(folder, file)
        entries.append((os.path.relpath(path, stage), path))
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as archive:
    for arcname, path in sorted(entries):
        info = zipfile.ZipInfo(arcname, date_time=(2020, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = 0o644 << 16
        with open(path, "rb") as f:
            archive.writestr(info, f.read())
EOF
  rm -rf "$stage"
  trap - EXIT
  echo "$zip"
done
