#!/usr/bin/env bash
# The README demo: installs what is missing, builds the host program with the
# local server and the stand-in tool, and runs `orvcp demo`, which starts its
# own server on a loopback port, exercises upload, stop, resume, live limit,
# download and the tool upload, and exits 0 only if everything matched.
set -euo pipefail

cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target orvcp orv-oss-server ossutil64 ossutil32
exec build/bin/orvcp demo "$@"
