#!/usr/bin/env bash
# Builds and runs every test: the normal build, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzz target for a
# bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
fuzz_seconds=${VELDMARK_FUZZ_SECONDS:-20}

echo "== layers and format"
python3 scripts/check_layers.py
scripts/check_format.sh

echo "== build and test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs"

echo "== clang-tidy"
scripts/check_tidy.sh build

echo "== package"
tests/package/package_test.sh build

echo "== sanitizers (address, undefined)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVELDMARK_SANITIZE=ON -DVELDMARK_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j"$jobs" -E '^e2e'

echo "== fuzz targets, ${fuzz_seconds}s each"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDMARK_FUZZ=ON \
  -DVELDMARK_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_all
for f in build-fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  echo "-- $(basename "$f")"
  corpus="build-fuzz/corpus-$(basename "$f")"
  mkdir -p "$corpus"
  seeds=()
  [ -d "tests/fuzz/seeds/$(basename "$f")" ] && seeds=("tests/fuzz/seeds/$(basename "$f")")
  "$f" -max_total_time="$fuzz_seconds" -max_len=8192 -rss_limit_mb=1024 "$corpus" "${seeds[@]}" \
    >"$corpus.log" 2>&1 || { tail -n 40 "$corpus.log"; echo "fuzz target $(basename "$f") failed"; exit 1; }
  tail -n 1 "$corpus.log"
done
echo "== all tests passed"
