#!/usr/bin/env bash
# The README's quick start after its build line, exactly as printed, against
# this build (the quick start's folder is build/). Its server folder is made
# private to this run where a mount namespace can be had, so parallel runs on
# one machine do not share it.
set -euo pipefail
cd "$ORV_SOURCE_DIR"
HOME=$(mktemp -d)
export HOME
trap 'rm -rf "$HOME"' EXIT
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
  private=$(mktemp -d)
  mkdir -p /tmp/orv-quick
  unshare --mount --propagation private bash -c \
    "mount --bind '$private' /tmp/orv-quick && bash scripts/quick-start.sh 3"
  rm -rf "$private"
else
  bash scripts/quick-start.sh 3
fi
