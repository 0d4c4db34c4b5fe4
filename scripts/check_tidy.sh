#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over every source file of
# src/ and tools/ in the compile database of a configured build (default
# build/), in parallel, and fails on any warning.
#   scripts/check_tidy.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${VELDMARK_TIDY_JOBS:-$(nproc)}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "clang-tidy check: no $build/compile_commands.json (configure the build first)" >&2
  exit 1
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
start=$SECONDS
if run-clang-tidy -p "$build" -j "$jobs" -quiet "$PWD/(src|tools)/" >"$log" 2>&1; then
  echo "clang-tidy check: no warning in src/ and tools/ ($((SECONDS - start)) s)"
  exit 0
fi
# One line per finding (a header's finding comes once, not once per file that
# includes it); when there is none, clang-tidy itself failed: its whole output.
plain=$(sed 's/\x1b\[[0-9;]*m//g' "$log")
findings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' <<<"$plain" | sed "s|^$PWD/||" | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "clang-tidy check: $(wc -l <<<"$findings") finding(s) ($((SECONDS - start)) s)"
else
  echo "$plain"
  echo "clang-tidy check: clang-tidy failed ($((SECONDS - start)) s)"
fi
exit 1
