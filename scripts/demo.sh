#!/usr/bin/env bash
# The README demo: runs the README's quick start exactly as printed there
# (install what building needs, build, start the local server, load its
# session key, copy a file with orvcp) and stops that server, then runs
# `orvcp demo`, which starts a server of its own on a loopback port,
# exercises upload, stop, resume, live limit, download and the tool upload,
# and exits 0 only if everything matched.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/quick-start.sh
exec build/bin/orvcp demo "$@"
