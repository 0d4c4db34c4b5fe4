#!/usr/bin/env bash
# Builds the Debian package from a finished build folder, unpacks it into a
# scratch root and uses the installed commands and manual pages from there.
set -euo pipefail
build=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$scratch"/out/veldmark_*.deb)
fail() { echo "FAIL: $*"; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in *libncursesw6*) ;; *) fail "Depends lacks ncurses: $depends" ;; esac

dpkg -x "$deb" "$scratch/root"
bin="$scratch/root/usr/bin"
for f in veldmark veldmark-db; do [ -x "$bin/$f" ] || fail "$f not installed in usr/bin"; done

"$bin/veldmark-db" sample "$scratch/data" >/dev/null || fail "installed veldmark-db sample"
"$bin/veldmark-db" check "$scratch/data" >"$scratch/check.log" || { cat "$scratch/check.log"; fail "check"; }
# The program refuses a terminal it cannot drive, before drawing anything.
rc=0; (cd "$scratch/data" && TERM=dumb "$bin/veldmark" </dev/null >/dev/null 2>"$scratch/run.log") || rc=$?
[ "$rc" = 70 ] || fail "installed veldmark under TERM=dumb exited $rc, not 70"

for page in veldmark veldmark-db; do
  man1="$scratch/root/usr/share/man/man1/$page.1.gz"
  [ -f "$man1" ] || fail "manual page $page(1) not installed"
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man1" >"$scratch/$page.txt" 2>"$scratch/$page.err"
  [ -s "$scratch/$page.err" ] && { cat "$scratch/$page.err"; fail "warnings rendering $page(1)"; }
  grep -q "EXIT STATUS" "$scratch/$page.txt" || fail "$page(1) has no EXIT STATUS section"
done
echo "package: $(basename "$deb") installs and runs; both manual pages render without warnings"
