#!/usr/bin/env bash
# Runs the quick start of README.md exactly as printed there, from its line
# FIRST (default 1), in one shell, then stops the server it started.
# scripts/demo.sh runs all of it; the readme_quick_start test the lines
# after the build.
set -euo pipefail
cd "$(dirname "$0")/.."
first=${1:-1}
block=$(awk '/^## Quick start/ { inside = 1 } inside && /^```sh$/ { code = 1; next } code && /^```$/ { exit } code' README.md)
if [ -z "$block" ]; then
  echo "quick-start: README.md has no sh block under '## Quick start'" >&2
  exit 1
fi
script=$(mktemp)
log=$(mktemp)
stop_server() {
  local pid
  pid=$(sed -n 's/.*stop it with: kill \([0-9][0-9]*\)$/\1/p' "$log" | tail -n 1)
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -f "$script" "$log"
}
trap stop_server EXIT
# Each line is shown before it runs (not with bash -v, which would also show
# the credentials file as it is sourced); -e stops at the first that fails,
# as a reader would.
printf '%s\n' "$block" | tail -n +"$first" | while IFS= read -r line; do
  printf 'printf "+ %%s\\n" %q\n%s\n' "$line" "$line"
done >"$script"
bash -e "$script" 2>&1 | tee "$log"
