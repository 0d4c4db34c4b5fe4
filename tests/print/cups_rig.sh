#!/usr/bin/env bash
# A private print spooler for the printing tests: its own configuration,
# spool, port and backends in one folder, with two queues:
#   raw  a raw queue whose backend saves each job's bytes as DIR/out/job-N
#   pdf  a queue with the PDF printer's PPD, whose backend turns the
#        PostScript it receives into DIR/out/job-N.pdf with Ghostscript, as a
#        PDF printer does (raw bytes that are not PostScript make no PDF)
#
#   cups_rig.sh start DIR   prints the CUPS_SERVER setting to use (host:port)
#   cups_rig.sh stop DIR    stops the spooler; DIR is left for the caller
# Exits 77 (skip), saying why on standard output, when no spooler can be
# started here.
set -euo pipefail
cmd=${1:?usage: cups_rig.sh start|stop DIR}
dir=$(mkdir -p "${2:?usage: cups_rig.sh start|stop DIR}" && cd "$2" && pwd)

if [ "$cmd" = stop ]; then
  [ -f "$dir/cupsd.pid" ] && kill "$(cat "$dir/cupsd.pid")" 2>/dev/null || true
  rm -f "$dir/cupsd.pid"
  exit 0
fi

skip() { echo "$*"; exit 77; }
cupsd=$(command -v cupsd || echo /usr/sbin/cupsd)
[ -x "$cupsd" ] || skip "cupsd is not installed"
command -v lpadmin >/dev/null || [ -x /usr/sbin/lpadmin ] || skip "lpadmin is not installed"
command -v gs >/dev/null || skip "Ghostscript is not installed"
command -v pdftotext >/dev/null || skip "pdftotext is not installed"
ppd=/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd
[ -f "$ppd" ] || skip "the PDF printer's PPD ($ppd) is not installed"
[ "$(id -u)" -eq 0 ] || skip "a private cupsd needs root here"
export PATH="$PATH:/usr/sbin"

mkdir -p "$dir"/{conf,bin/backend,spool,cache,state,log,tmp,out}
chmod 755 "$dir" "$dir/bin" "$dir/bin/backend"
chmod 1777 "$dir/tmp" "$dir/out"
for d in filter daemon cgi-bin notifier monitor driver; do
  [ -e "/usr/lib/cups/$d" ] && ln -sfn "/usr/lib/cups/$d" "$dir/bin/$d"
done

cat >"$dir/bin/backend/savejob" <<'BACKEND'
#!/bin/sh
# savejob:DIR saves each job in DIR; PostScript is made into a PDF.
[ $# -eq 0 ] && { echo 'direct savejob "Unknown" "Save each job"'; exit 0; }
out=${DEVICE_URI#savejob:}
tmp="$out/.job-$1"
if [ -n "${6:-}" ]; then cat "$6"; else cat; fi >"$tmp" || exit 1
case "${FINAL_CONTENT_TYPE:-}" in
  *postscript*)
    gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile="$tmp.pdf" "$tmp" >&2 ||
      { echo "ERROR: Ghostscript could not make a PDF" >&2; rm -f "$tmp" "$tmp.pdf"; exit 1; }
    mv "$tmp.pdf" "$out/job-$1.pdf"; rm -f "$tmp" ;;
  *) mv "$tmp" "$out/job-$1" ;;
esac
BACKEND
chmod 755 "$dir/bin/backend/savejob"

# A free port on the loopback address.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$dir/conf/cups-files.conf" <<CONF
ServerRoot $dir/conf
ServerBin $dir/bin
RequestRoot $dir/spool
CacheDir $dir/cache
StateDir $dir/state
TempDir $dir/tmp
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
DataDir /usr/share/cups
DocumentRoot /usr/share/cups/doc-root
User lp
Group lp
SystemGroup root
Sandboxing Relaxed
CONF
cat >"$dir/conf/cupsd.conf" <<CONF
Listen 127.0.0.1:$port
LogLevel info
WebInterface No
Browsing No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow 127.0.0.1
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
"$cupsd" -t -c "$dir/conf/cupsd.conf" -s "$dir/conf/cups-files.conf" >/dev/null 2>&1 ||
  skip "cupsd does not accept the private configuration"
"$cupsd" -f -c "$dir/conf/cupsd.conf" -s "$dir/conf/cups-files.conf" >"$dir/log/cupsd.out" 2>&1 &
echo $! >"$dir/cupsd.pid"

export CUPS_SERVER="127.0.0.1:$port"
for _ in $(seq 50); do lpstat -r >/dev/null 2>&1 && break; sleep 0.1; done
lpstat -r >/dev/null 2>&1 || { "$0" stop "$dir"; skip "the private cupsd did not start"; }
lpadmin -p raw -E -v "savejob:$dir/out" -m raw >/dev/null 2>&1 ||
  { "$0" stop "$dir"; skip "lpadmin could not add a raw queue"; }
lpadmin -p pdf -E -v "savejob:$dir/out" -P "$ppd" >/dev/null 2>&1 ||
  { "$0" stop "$dir"; skip "lpadmin could not add a PDF queue"; }
echo "$CUPS_SERVER"
