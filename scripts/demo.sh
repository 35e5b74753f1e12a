#!/usr/bin/env bash
# demo.sh: a demo installation of the console, served by lighttpd.
#
#   scripts/demo.sh <builddir>
#       lays out demo/ in the repository and runs lighttpd in the foreground on
#       http://127.0.0.1:${QX_DEMO_PORT:-8080}/ (Ctrl-C stops it)
#   scripts/demo.sh --prepare-only <builddir> <destdir>
#       lays out an installation in <destdir> and writes its lighttpd.conf,
#       without starting anything (browser tests use this)
#
# The installation maps the gateway's drive letters to <dest>/drives/<letter>
# (QX_DRIVES): c:\xampp\htdocs holds the program in QX and Quorin with their
# image caches, d:\HalvornRoot the configuration (from install/gateway/conf),
# the logs and the series index root, d:\Archive the database locations.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
port="${QX_DEMO_PORT:-8080}"

usage() {
  echo "usage: $0 <builddir> | $0 --prepare-only <builddir> <destdir>" >&2
  exit 2
}

# Absolute path of an existing directory.
absdir() { (cd "$1" && pwd); }

check_build() {
  local build="$1"
  for f in qxportal libqxdicom.so; do
    [ -f "$build/$f" ] || { echo "demo: $build/$f is missing; build first (make build)" >&2; exit 1; }
  done
}

# The directories of the gateway and the web server.
lay_out_drives() {
  local dest="$1"
  local c="$dest/drives/c" d="$dest/drives/d"
  mkdir -p "$c/temp" "$c/xampp/htdocs"
  mkdir -p "$d/HalvornRoot/conf" "$d/HalvornRoot/log" "$d/HalvornRoot/FDB" "$d/HalvornRoot/work" \
           "$d/HalvornRoot/Queue" "$d/HalvornRoot/worklist"
  mkdir -p "$d/Archive/DB1" "$d/Archive/DB2" "$d/Export" "$d/TestData/CT_small" "$d/TestData/MR_small"
  mkdir -p "$dest/bin" "$dest/tmp"
}

# The program and its DICOM module under both web folders, each with its cache.
install_programs() {
  local build="$1" dest="$2"
  local htdocs="$dest/drives/c/xampp/htdocs"
  for web in QX Quorin; do
    mkdir -p "$htdocs/$web/ImageCache"
    install -m 0755 "$build/qxportal" "$htdocs/$web/qxportal.exe"
    install -m 0644 "$build/libqxdicom.so" "$htdocs/$web/libqxdicom.so"
  done
  cat > "$htdocs/index.html" <<'HTML'
<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>qxportal</title>
<meta http-equiv="refresh" content="0; url=/QX/qxportal.exe?kv1=main"></head>
<body><p><a href="/QX/qxportal.exe?kv1=main">Open the gateway console</a></p></body></html>
HTML
}

# The sample configuration, refreshed on every run.
install_configuration() {
  local dest="$1"
  cp "$repo"/install/gateway/conf/* "$dest/drives/d/HalvornRoot/conf/"
}

# The receivers' server programs: copies of storescp under names of their own,
# so that stopping a receiver (taskkill /IM qxstore1.exe) ends nothing else.
install_receiver_programs() {
  local dest="$1"
  local storescp
  storescp="$(command -v storescp || true)"
  [ -n "$storescp" ] || { echo "demo: storescp (dcmtk) not found; receivers will not start" >&2; return 0; }
  for name in qxstore1 qxstore2; do install -m 0755 "$storescp" "$dest/bin/$name"; done
}

# lighttpd.conf from install/web/lighttpd.conf.in.
write_server_config() {
  local dest="$1" listen="$2"
  local cgi_path="$repo/install/bin:$dest/bin:/usr/local/bin:/usr/bin:/bin"
  local esc
  esc() { printf '%s' "$1" | sed -e 's/[\\&|]/\\&/g'; }
  sed -e "s|@PORT@|$(esc "$listen")|g" \
      -e "s|@DOCROOT@|$(esc "$dest/drives/c/xampp/htdocs")|g" \
      -e "s|@STATE@|$(esc "$dest")|g" \
      -e "s|@LOGDIR@|$(esc "$dest/drives/d/HalvornRoot/log")|g" \
      -e "s|@DRIVES@|$(esc "$dest/drives")|g" \
      -e "s|@PATH@|$(esc "$cgi_path")|g" \
      "$repo/install/web/lighttpd.conf.in" > "$dest/lighttpd.conf"
}

prepare() {
  local build="$1" dest="$2"
  check_build "$build"
  mkdir -p "$dest"
  dest="$(absdir "$dest")"
  build="$(absdir "$build")"
  lay_out_drives "$dest"
  install_programs "$build" "$dest"
  install_configuration "$dest"
  install_receiver_programs "$dest"
  write_server_config "$dest" "$port"
}

serve() {
  local dest="$1"
  command -v lighttpd >/dev/null || { echo "demo: lighttpd is not installed (make deps)" >&2; exit 1; }
  lighttpd -tt -f "$dest/lighttpd.conf" >/dev/null
  echo "qxportal demo: http://127.0.0.1:$port/QX/qxportal.exe?kv1=main"
  echo "(installation in $dest; Ctrl-C stops the server)"
  exec lighttpd -D -f "$dest/lighttpd.conf"
}

case "${1:-}" in
  --prepare-only)
    [ $# -eq 3 ] || usage
    prepare "$2" "$3"
    ;;
  ""|-*)
    usage
    ;;
  *)
    [ $# -eq 1 ] || usage
    prepare "$1" "$repo/demo"
    serve "$repo/demo"
    ;;
esac
