#!/usr/bin/env bash
# The README demo: installs only what building the tools needs, builds the
# host program with the local server and the stand-in tool, and runs `orvcp
# demo`, which starts its own server on a loopback port, exercises upload,
# stop, resume, live limit, download and the tool upload, and exits 0 only if
# everything matched.
set -euo pipefail

cd "$(dirname "$0")/.."
bash scripts/setup.sh build
# A fresh tree leaves the tests out (they need packages the demo does not);
# a tree the test command configured keeps them.
if [ -f build/CMakeCache.txt ]; then
  cmake -S . -B build >/dev/null
else
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BUILD_TESTS=OFF >/dev/null
fi
cmake --build build -j"$(nproc)" --target orvcp orv-oss-server ossutil64 ossutil32
exec build/bin/orvcp demo "$@"
