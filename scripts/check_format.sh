#!/usr/bin/env bash
# Fails when a C++ file of the project is not as clang-format (.clang-format at
# the root) would write it; prints the files that differ.
set -euo pipefail
cd "$(dirname "$0")/.."
bad=()
while IFS= read -r f; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done < <(git ls-files '*.cc' '*.h')
if [ ${#bad[@]} -gt 0 ]; then
  printf '%s\n' "${bad[@]}"
  echo "format check: ${#bad[@]} file(s) differ from clang-format (run clang-format -i on them)"
  exit 1
fi
echo "format check: every file as clang-format writes it"
