#!/usr/bin/env bash
# demo.sh: a complete, living demo gateway around the console, served by lighttpd.
#
#   scripts/demo.sh <builddir>
#       lays out demo/ in the repository, starts lighttpd on
#       http://127.0.0.1:${QX_DEMO_PORT:-8080}/, has the console start the two
#       DICOM receivers (action "restart") and waits; Ctrl-C stops lighttpd
#       and the receivers again.
#   scripts/demo.sh --prepare-only <builddir> <destdir>
#       lays out an installation in <destdir> and writes its lighttpd.conf,
#       without starting anything (browser tests use this)
#
# Settings (environment), so that tests never meet a running demo:
#   QX_DEMO_PORT           web server port (8080)
#   QX_DEMO_STORE1_PORT    DICOM port of receiver STORE1 (11112)
#   QX_DEMO_STORE2_PORT    DICOM port of receiver STORE2 (11113)
#   QX_DEMO_STORE3_PORT    DICOM port of receiver STORE3 (11114), which aborts
#                          every store, so that a test-center run to it makes
#                          a queue job
#   QX_DEMO_OFFSITE_PORT   port of the destination that never answers (11199)
#   QX_DEMO_RECEIVER_PREFIX  program name of the receivers without the digit
#                            (qxstore: qxstore1 and qxstore2)
# Settings of the web server (see README "Deploying"):
#   QX_DEMO_SERVER_NAME    a host name answered besides 127.0.0.1, localhost
#                          and [::1] (none); needs QX_DEMO_TLS_CERTIFICATE
#   QX_DEMO_PLAIN_HTTP_NAME=yes  tests only: the host name over plain HTTP
#   QX_DEMO_PASSWORD_FILE  htdigest file (scripts/make-password-file.sh):
#                          every request then needs a user of it (none: the
#                          console is open to everyone who reaches 127.0.0.1)
#   QX_DEMO_REALM          realm of the password file (qxportal)
#   QX_DEMO_TLS_CERTIFICATE  PEM certificate (chain): the port speaks HTTPS
#   QX_DEMO_TLS_KEY        its private key (default: in the certificate file)
#   QX_DEMO_MAX_REQUEST_KB largest request body accepted, in KB (65536)
#   QX_DEMO_ROLES_FILE     roles file ("user role" per line: viewer, operator,
#                          admin) for the users of the password file (none:
#                          every logged-in user may do everything)
#   QX_DEMO_AUDIT_LOG      the console's audit log (d:/HalvornRoot/log/audit.log)
#   QX_DEMO_METRICS_SCRAPERS  addresses and networks besides this machine
#                          that may read /QX/metrics (none)
#   QX_DEMO_METRICS_USERS_FILE  htpasswd file: its users may read /QX/metrics
#                          over HTTPS with HTTP Basic (none)
#
# The installation maps the gateway's drive letters to <dest>/drives/<letter>
# (QX_DRIVES): c:\xampp\htdocs holds the program in QX and Quorin with their
# image caches, d:\HalvornRoot the configuration (from install/gateway/conf),
# the logs and the series index root, d:\Archive the two database locations,
# d:\Incoming the receivers' output, d:\TestData the test-center use cases,
# D:\Backup.MR.Root\Station2 two backups, and e:\ a medium with a DICOMDIR.
set -euo pipefail

# A background job of a non-interactive shell (`make demo &` in a script)
# starts with SIGINT and SIGQUIT ignored, and bash cannot trap a signal that
# was ignored when it started: the demo would then ignore Ctrl-C's signal
# sent to it and leave lighttpd and the receivers running. Start once more
# with those signals back at their defaults, so that the traps below hold.
# (GNU make passes SIGTERM on to the recipe it runs.)
if [ -z "${QX_DEMO_SIGNALS_RESET:-}" ] && env --default-signal=INT true 2>/dev/null; then
  QX_DEMO_SIGNALS_RESET=1 exec env --default-signal=INT,QUIT,TERM,HUP "$0" "$@"
fi

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
port="${QX_DEMO_PORT:-8080}"
store1_port="${QX_DEMO_STORE1_PORT:-11112}"
store2_port="${QX_DEMO_STORE2_PORT:-11113}"
store3_port="${QX_DEMO_STORE3_PORT:-11114}"
offsite_port="${QX_DEMO_OFFSITE_PORT:-11199}"
receiver_prefix="${QX_DEMO_RECEIVER_PREFIX:-qxstore}"
receiver1="${receiver_prefix}1"
receiver2="${receiver_prefix}2"
receiver3="${receiver_prefix}3"
server_name="${QX_DEMO_SERVER_NAME:-}"
plain_http_name="${QX_DEMO_PLAIN_HTTP_NAME:-}"
password_file="${QX_DEMO_PASSWORD_FILE:-}"
realm="${QX_DEMO_REALM:-qxportal}"
tls_certificate="${QX_DEMO_TLS_CERTIFICATE:-}"
tls_key="${QX_DEMO_TLS_KEY:-$tls_certificate}"
max_request_kb="${QX_DEMO_MAX_REQUEST_KB:-65536}"
roles_file="${QX_DEMO_ROLES_FILE:-}"
audit_log="${QX_DEMO_AUDIT_LOG:-d:/HalvornRoot/log/audit.log}"
metrics_scrapers="${QX_DEMO_METRICS_SCRAPERS:-}"
metrics_users_file="${QX_DEMO_METRICS_USERS_FILE:-}"

# Bump when the generated data changes, so that an old demo/ is refilled.
data_version=2

usage() {
  echo "usage: $0 <builddir> | $0 --prepare-only <builddir> <destdir>" >&2
  exit 2
}

die() { echo "demo: $*" >&2; exit 1; }

# Absolute path of an existing directory.
absdir() { (cd "$1" && pwd); }

check_settings() {
  local p
  for p in "$port" "$store1_port" "$store2_port" "$store3_port" "$offsite_port"; do
    if ! [[ "$p" =~ ^[0-9]+$ ]] || [ "$p" -lt 1 ] || [ "$p" -gt 65535 ]; then die "bad port '$p'"; fi
  done
  [[ "$receiver_prefix" =~ ^[A-Za-z][A-Za-z0-9_-]{0,13}$ ]] ||
    die "QX_DEMO_RECEIVER_PREFIX must be a plain name of at most 14 characters"
  [ -z "$server_name" ] || [[ "$server_name" =~ ^[A-Za-z0-9]([A-Za-z0-9.-]{0,252})$ ]] ||
    die "QX_DEMO_SERVER_NAME must be a host name (letters, digits, dots, hyphens)"
  # Over plain HTTP to a host name a browser sends no sign of the page a
  # request came from, and anyone on the way sees and can replay it.
  if [ -n "$server_name" ] && [ -z "$tls_certificate" ] && [ "$plain_http_name" != yes ]; then
    die "QX_DEMO_SERVER_NAME needs HTTPS: set QX_DEMO_TLS_CERTIFICATE (and QX_DEMO_TLS_KEY) too"
  fi
  [[ "$max_request_kb" =~ ^[1-9][0-9]{0,7}$ ]] || die "QX_DEMO_MAX_REQUEST_KB must be a number of KB"
  [[ "$realm" =~ ^[A-Za-z0-9._\ -]{1,64}$ ]] || die "QX_DEMO_REALM must be a plain name"
  if [ -n "$password_file" ]; then
    [ -f "$password_file" ] || die "password file $password_file not found (scripts/make-password-file.sh)"
  fi
  [ -z "$roles_file" ] || [ -f "$roles_file" ] || die "roles file $roles_file not found"
  [[ "$audit_log" != *'"'* && "$audit_log" != *'\'* ]] ||
    die "QX_DEMO_AUDIT_LOG must hold no quote and no backslash (write d:/... for d:\\...)"
  if [ -n "$tls_certificate" ]; then
    [ -f "$tls_certificate" ] || die "certificate $tls_certificate not found"
    [ -f "$tls_key" ] || die "private key $tls_key not found"
    [ -f /usr/lib/lighttpd/mod_openssl.so ] || die "HTTPS needs lighttpd's mod_openssl (make deps)"
  fi
  [[ "$metrics_scrapers" =~ ^[0-9A-Fa-f.:/,\ ]*$ ]] ||
    die "QX_DEMO_METRICS_SCRAPERS must list addresses or networks (digits, dots, colons, slashes, commas)"
  if [ -n "$metrics_users_file" ]; then
    [ -f "$metrics_users_file" ] || die "metrics users file $metrics_users_file not found"
  fi
  local f
  for f in "$password_file" "$tls_certificate" "$tls_key" "$metrics_users_file"; do
    case "$f" in *'"'*|*'\'*) die "the path $f holds a quote or a backslash";; esac
  done
}

check_build() {
  local build="$1"
  for f in qxportal libqxdicom.so libqxloopback.so qxgen qxecho; do
    [ -f "$build/$f" ] || die "$build/$f is missing; build first (make build)"
  done
}

# The directories of the gateway, the web server and the demo's data.
lay_out_drives() {
  local dest="$1"
  local c="$dest/drives/c" d="$dest/drives/d"
  mkdir -p "$c/temp" "$c/xampp/htdocs"
  mkdir -p "$d/HalvornRoot/conf" "$d/HalvornRoot/log" "$d/HalvornRoot/FDB" "$d/HalvornRoot/work/STORE1" \
           "$d/HalvornRoot/work/STORE2" "$d/HalvornRoot/work/STORE3" "$d/HalvornRoot/Queue" "$d/HalvornRoot/worklist"
  mkdir -p "$d/Archive/DB1" "$d/Archive/DB2" "$d/Export" "$d/Incoming/STORE1" "$d/Incoming/STORE2" "$d/Incoming/STORE3"
  mkdir -p "$d/TestData" "$d/Backup.MR.Root/Station2" "$dest/drives/e"
  mkdir -p "$dest/bin" "$dest/tmp"
}

# The program under both web folders, each with its cache. Its DICOM module
# and the full program that loads it (the program hands it the requests that
# need the module) go to lib/, outside the document root, so that the web
# server never serves them (QX_DICOM_MODULE and QX_DICOM_PROGRAM name them).
# An instrumented build has no separate full program: its qxportal is one.
# The partner check's C-ECHO client qxecho goes to bin/, on the CGI's PATH,
# where CheckSCP.bat finds it.
install_programs() {
  local build="$1" dest="$2"
  local htdocs="$dest/drives/c/xampp/htdocs"
  mkdir -p "$dest/lib" "$dest/bin"
  install -m 0644 "$build/libqxdicom.so" "$dest/lib/libqxdicom.so"
  rm -f "$dest/lib/qxportal-dicom"
  [ ! -f "$build/qxportal-dicom" ] || install -m 0755 "$build/qxportal-dicom" "$dest/lib/qxportal-dicom"
  install -m 0755 "$build/qxecho" "$dest/bin/qxecho"
  # The locations' new-image watcher, started by the console's restart
  # action from the CGI's PATH.
  [ ! -f "$build/qxwatch" ] || install -m 0755 "$build/qxwatch" "$dest/bin/qxwatch"
  for web in QX Quorin; do
    mkdir -p "$htdocs/$web/ImageCache"
    install -m 0755 "$build/qxportal" "$htdocs/$web/qxportal.exe"
    rm -f "$htdocs/$web/libqxdicom.so"
  done
  install -m 0644 "$repo/install/web/index.html" "$htdocs/index.html"
}

# The sample configuration, refreshed on every run, with this run's ports and
# receiver program names in place of the sample's.
install_configuration() {
  local dest="$1" f
  local conf="$dest/drives/d/HalvornRoot/conf"
  for f in "$repo"/install/gateway/conf/*; do
    sed -e "s/\bqxstore1\b/$receiver1/g" -e "s/\bqxstore2\b/$receiver2/g" -e "s/\bqxstore3\b/$receiver3/g" \
        -e "s/\b11112\b/$store1_port/g" -e "s/\b11113\b/$store2_port/g" -e "s/\b11114\b/$store3_port/g" \
        -e "s/\b11199\b/$offsite_port/g" \
        "$f" > "$conf/$(basename "$f")"
  done
}

# The receivers' server programs: copies of storescp under names of their own
# (libexec/qxstore1, libexec/qxstore2), so that stopping a receiver
# (taskkill /IM qxstore1.exe) ends nothing else. The console starts them by
# the names in bin/: small scripts that put the build's loopback preload
# (libqxloopback.so) into the environment and replace themselves with the
# copy, so that the receivers listen on 127.0.0.1 only (storescp itself binds
# every interface) and the running process still carries the receiver's name.
#
# Their logs: the console writes d:\HalvornRoot\log\<LogFile>.cfg from
# logfile.conf before each start, with the log path as the gateway names it
# (D:\HalvornRoot\log\STORE1.log), which storescp on this host would take for
# a relative file name. The receivers therefore read a log configuration of
# this host's own, d:\HalvornRoot\work\<name>\logger.cfg written here, whose
# file is d:\HalvornRoot\log\<LogFile>.log as a host path: the file that the
# receivers table links as /QX/log/<LogFile>.log.
install_receiver_programs() {
  local build="$1" dest="$2" storescp program name
  storescp="$(command -v storescp || true)"
  [ -n "$storescp" ] || { echo "demo: storescp (dcmtk) not found; receivers will not start" >&2; return 0; }
  mkdir -p "$dest/libexec"
  install -m 0644 "$build/libqxloopback.so" "$dest/libexec/libqxloopback.so"
  for program in "$receiver1" "$receiver2" "$receiver3"; do
    install -m 0755 "$storescp" "$dest/libexec/$program"
    cat > "$dest/bin/$program" <<EOF
#!/bin/sh
# Receiver $program of the demo gateway: storescp on 127.0.0.1 only.
LD_PRELOAD="$dest/libexec/libqxloopback.so\${LD_PRELOAD:+:\$LD_PRELOAD}"
export LD_PRELOAD
exec "$dest/libexec/$program" "\$@"
EOF
    chmod 0755 "$dest/bin/$program"
  done
  for name in STORE1 STORE2 STORE3; do
    cat > "$dest/drives/d/HalvornRoot/work/$name/logger.cfg" <<EOF
# Log configuration of receiver $name on this host (written by scripts/demo.sh).
log4cplus.rootLogger = INFO, logfile
log4cplus.appender.logfile = log4cplus::FileAppender
log4cplus.appender.logfile.File = $dest/drives/d/HalvornRoot/log/$name.log
log4cplus.appender.logfile.Append = true
log4cplus.appender.logfile.ImmediateFlush = true
log4cplus.appender.logfile.layout = log4cplus::PatternLayout
log4cplus.appender.logfile.layout.ConversionPattern = %D{%Y-%m-%d %H:%M:%S} %-5p %m%n
EOF
    touch "$dest/drives/d/HalvornRoot/log/$name.log"
  done
}

# qxgen with the demo's fixed settings; prints nothing.
gen() { "$build_dir/qxgen" "$@" >/dev/null; }

# DICOM files of a generated tree moved flat into one directory as <prefix>NNNN.dcm
# (backups and test-center use cases hold files, not trees).
gen_flat() {
  local into="$1" prefix="$2"; shift 2
  local tmp n=0 f
  tmp="$(mktemp -d "$work_tmp/flat-XXXXXX")"
  gen --out "$tmp" "$@"
  mkdir -p "$into"
  while IFS= read -r f; do
    n=$((n + 1))
    mv "$f" "$into/$(printf '%s%04d.dcm' "$prefix" "$n")"
  done < <(find "$tmp" -type f -name '*.dcm' | sort -V)
  rm -rf "$tmp"
}

# The demo's DICOM data, all from qxgen (deterministic): about 300 images in
# two database locations, with patient names in Latin-1 (ISO_IR 100), UTF-8,
# Cyrillic (ISO_IR 144) and Greek (ISO_IR 126); a medium with a DICOMDIR; the
# test-center use cases; two backups, the first marked for restore.
generate_data() {
  local dest="$1"
  local d="$dest/drives/d" stamp="$dest/drives/.demo-data"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$data_version" ]; then return 0; fi
  echo "demo: generating DICOM data with qxgen" >&2
  rm -rf "$d/Archive/DB1" "$d/Archive/DB2" "$d/TestData" "$d/Backup.MR.Root/Station2" "$dest/drives/e"
  mkdir -p "$d/Archive/DB1" "$d/Archive/DB2" "$d/TestData" "$d/Backup.MR.Root/Station2" "$dest/drives/e"
  work_tmp="$dest/tmp"

  # DB1: Western European names in Latin-1, CT; two English names in UTF-8, MR.
  gen --out "$d/Archive/DB1/CT_Latin1" --patients 4 --studies 2 --series 3 --images 8 --seed 101 \
      --names "MÜLLER^ANNA,SCHÄFER^JÖRG,DUPONT^RENÉ,GARCÍA^JOSÉ" --charset "ISO_IR 100" \
      --modality CT --rows 128 --cols 128 --study-date 20240108
  gen --out "$d/Archive/DB1/MR_UTF8" --patients 2 --studies 1 --series 2 --images 8 --seed 102 \
      --names "DOE^JOHN,SMITH^JANE" --charset "ISO_IR 192" --modality MR --rows 128 --cols 128 \
      --study-date 20231204
  # DB2: Cyrillic and Greek names in their single-byte character sets.
  gen --out "$d/Archive/DB2/MR_Cyrillic" --patients 2 --studies 2 --series 2 --images 6 --seed 201 \
      --names "ИВАНОВА^МАРИЯ,ПЕТРОВ^СЕРГЕЙ" --charset "ISO_IR 144" --modality MR --rows 128 --cols 128 \
      --study-date 20240304
  gen --out "$d/Archive/DB2/CT_Greek" --patients 1 --studies 1 --series 3 --images 6 --seed 202 \
      --names "ΠΑΠΑΔΟΠΟΥΛΟΣ^ΝΙΚΟΣ" --charset "ISO_IR 126" --modality CT --rows 128 --cols 128 \
      --study-date 20240415

  # The medium e:\ (at most 15 characters for the medium query) with its DICOMDIR.
  gen --out "$dest/drives/e" --patients 3 --studies 1 --series 2 --images 4 --seed 301 \
      --names "BERGER^KLARA,NOVAK^PAVEL,ROSSI^GIULIA" --modality CT --study-date 20240520 --dicomdir

  # Test-center use cases: flat directories of files.
  gen_flat "$d/TestData/CT_small" CT --patients 1 --studies 1 --series 1 --images 5 --seed 401 \
      --names "TEST^CT" --modality CT --study-date 20240601
  gen_flat "$d/TestData/MR_small" MR --patients 1 --studies 1 --series 1 --images 4 --seed 402 \
      --names "TEST^MR" --modality MR --study-date 20240602

  # Two backups of the archive; the first is marked for restore.
  local backups="$d/Backup.MR.Root/Station2"
  gen_flat "$backups/20240105_MR_0001" IM --patients 1 --studies 1 --series 1 --images 3 --seed 501 \
      --names "WEBER^LUKAS" --charset "ISO_IR 100" --modality MR --study-date 20240105
  : > "$backups/20240105_MR_0001/RestoreSelection.dat"
  gen_flat "$backups/20240212_MR_0002" IM --patients 1 --studies 1 --series 1 --images 4 --seed 502 \
      --names "KÖNIG^SOPHIE" --charset "ISO_IR 100" --modality MR --study-date 20240212

  echo "$data_version" > "$stamp"
}

# A value put into a sed replacement (after "s|...|") as it stands.
sed_value() { printf '%s' "$1" | sed -e 's/[\\&|]/\\&/g'; }

# The alternative of the host-name pattern for the configured server name.
server_name_alternative() {
  [ -n "$server_name" ] || return 0
  printf '|%s' "$(printf '%s' "$server_name" | tr 'A-Z' 'a-z' | sed -e 's/\./\\./g')"
}

# lighttpd.conf from install/web/lighttpd.conf.in, with login.conf.in when a
# password file is configured and https.conf.in when a certificate is.
write_server_config() {
  local dest="$1" listen="$2" csp docroot logdir
  # lighttpd follows no link (server.follow-symlink): the document root and
  # the log directory are named by their physical paths, so that a drive
  # letter that is a link (QX_DRIVES/c -> elsewhere) still works.
  docroot="$(cd "$dest/drives/c/xampp/htdocs" && pwd -P)"
  logdir="$(cd "$dest/drives/d/HalvornRoot/log" && pwd -P)"
  csp="$("$repo/scripts/content-security-policy.py" "$dest/drives/d/HalvornRoot/conf/doc_templates_qx.conf" \
         "$repo/install/web/index.html")"
  {
    cat "$repo/install/web/lighttpd.conf.in"
    [ -z "$password_file" ] || cat "$repo/install/web/login.conf.in"
    [ -z "$tls_certificate" ] || cat "$repo/install/web/https.conf.in"
    [ -z "$metrics_users_file" ] || cat "$repo/install/web/metrics-login.conf.in"
  } | sed -e "s|@PORT@|$(sed_value "$listen")|g" \
      -e "s|@DOCROOT@|$(sed_value "$docroot")|g" \
      -e "s|@STATE@|$(sed_value "$dest")|g" \
      -e "s|@LOGDIR@|$(sed_value "$logdir")|g" \
      -e "s|@DRIVES@|$(sed_value "$dest/drives")|g" \
      -e "s|@DICOM_MODULE@|$(sed_value "$dest/lib/libqxdicom.so")|g" \
      -e "s|@DICOM_PROGRAM@|$(sed_value "$dest/lib/qxportal-dicom")|g" \
      -e "s|@PATH@|$(sed_value "$(cgi_path "$dest")")|g" \
      -e "s|@MAX_REQUEST_KB@|$(sed_value "$max_request_kb")|g" \
      -e "s|@CSP@|$(sed_value "$csp")|g" \
      -e "s|@SERVER_NAME_ALTERNATIVE@|$(sed_value "$(server_name_alternative)")|g" \
      -e "s|@PASSWORD_FILE@|$(sed_value "$(abspath "$password_file")")|g" \
      -e "s|@REALM@|$(sed_value "$realm")|g" \
      -e "s|@ROLES_FILE@|$(sed_value "$(abspath "$roles_file")")|g" \
      -e "s|@AUDIT_LOG@|$(sed_value "$audit_log")|g" \
      -e "s|@TLS_CERTIFICATE@|$(sed_value "$(abspath "$tls_certificate")")|g" \
      -e "s|@TLS_KEY@|$(sed_value "$(abspath "$tls_key")")|g" \
      -e "s|@METRICS_SCRAPERS@|$(sed_value "$metrics_scrapers")|g" \
      -e "s|@METRICS_USERS_FILE@|$(sed_value "$(abspath "$metrics_users_file")")|g" \
      > "$dest/lighttpd.conf"
}

# Absolute path of a file (lighttpd starts elsewhere); "" stays "".
abspath() {
  [ -n "$1" ] || return 0
  printf '%s/%s' "$(absdir "$(dirname "$1")")" "$(basename "$1")"
}

# PATH of the CGI: the installation's stand-ins (CheckSCP.bat, taskkill) and
# the demo's bin/ (the receivers' programs, qxecho) first.
cgi_path() { printf '%s' "$repo/install/bin:$1/bin:/usr/local/bin:/usr/bin:/bin"; }

# Runs one console request the way lighttpd does (same environment, the
# program's folder as current directory) and writes the page to standard output.
console_request() {
  local dest="$1" query="$2"
  (cd "$dest/drives/c/xampp/htdocs/QX" &&
   env -i QX_DRIVES="$dest/drives" QX_DICOM_MODULE="$dest/lib/libqxdicom.so" \
       QX_DICOM_PROGRAM="$dest/lib/qxportal-dicom" PATH="$(cgi_path "$dest")" TCP_NODELAY=1 \
       GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=GET QUERY_STRING="$query" \
       SCRIPT_NAME=/QX/qxportal.exe ./qxportal.exe) || true
}

# The series index of both locations (action "idxgen"), which also builds each
# location's own database index.
generate_index() {
  local dest="$1"
  console_request "$dest" "kv1=idxgen" > "$dest/idxgen.html"
  grep -q "Write [0-9]* records" "$dest/idxgen.html" || die "idxgen failed, see $dest/idxgen.html"
  echo "demo: $(grep -o 'Write [0-9]* records' "$dest/idxgen.html")" >&2
}

prepare() {
  local build="$1" dest="$2"
  check_settings
  check_build "$build"
  mkdir -p "$dest"
  dest="$(absdir "$dest")"
  build_dir="$(absdir "$build")"
  lay_out_drives "$dest"
  install_programs "$build_dir" "$dest"
  install_configuration "$dest"
  install_receiver_programs "$build_dir" "$dest"
  generate_data "$dest"
  write_server_config "$dest" "$port"
  generate_index "$dest"
}

# Process ids of the receivers: programs running from the installation's
# libexec/ under the receivers' names (exactly this installation's copies).
receiver_pids() {
  local dest="$1" link exe pid
  for link in /proc/[0-9]*/exe; do
    exe="$(readlink "$link" 2>/dev/null)" || continue
    exe="${exe% (deleted)}"
    if [ "$exe" = "$dest/libexec/$receiver1" ] || [ "$exe" = "$dest/libexec/$receiver2" ] ||
       [ "$exe" = "$dest/libexec/$receiver3" ]; then
      pid="${link#/proc/}"
      echo "${pid%/exe}"
    fi
  done
}

stop_receivers() {
  local dest="$1" pids
  pids="$(receiver_pids "$dest")"
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill $pids 2>/dev/null || true
  sleep 0.3
  pids="$(receiver_pids "$dest")"
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
}

# The new-image watcher of this installation (its program in bin/).
stop_watcher() {
  local dest="$1" link exe pid
  for link in /proc/[0-9]*/exe; do
    exe="$(readlink "$link" 2>/dev/null)" || continue
    if [ "${exe% (deleted)}" = "$dest/bin/qxwatch" ]; then
      pid="${link#/proc/}"
      kill "${pid%/exe}" 2>/dev/null || true
    fi
  done
}

shutdown() {
  local server_pid="$1" dest="$2"
  # A second Ctrl-C or kill while stopping must not cut the stop short.
  trap '' INT TERM HUP
  trap - EXIT
  echo >&2
  echo "demo: stopping lighttpd and the receivers" >&2
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  stop_receivers "$dest"
  stop_watcher "$dest"
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

serve() {
  local dest="$1" server_pid
  command -v lighttpd >/dev/null || die "lighttpd is not installed (make deps)"
  lighttpd -tt -f "$dest/lighttpd.conf" >/dev/null
  port_open "$port" && die "port $port on 127.0.0.1 is in use; pick another with QX_DEMO_PORT"

  lighttpd -D -f "$dest/lighttpd.conf" &
  server_pid=$!
  # Ctrl-C (or the end of this script for any reason) stops exactly what the
  # demo started: lighttpd by its process id, the receivers by their programs.
  # shellcheck disable=SC2064
  trap "shutdown $server_pid '$dest'; exit 0" INT TERM HUP
  # shellcheck disable=SC2064
  trap "shutdown $server_pid '$dest'" EXIT
  for _ in $(seq 1 50); do
    port_open "$port" && break
    kill -0 "$server_pid" 2>/dev/null || die "lighttpd did not start; see $dest/lighttpd-error.log"
    sleep 0.1
  done

  # The receivers start the way the console starts them: its "restart" action
  # reads Receivers.conf, writes the log configurations and starts each
  # Command detached, so that "Stop servers" and "Restart servers" work on them.
  console_request "$dest" "kv1=restart" > "$dest/restart.html"
  local running
  running="$(grep -o '<td>STORE[12]</td><td><span class="status" data-status="running">' "$dest/restart.html" | wc -l)"

  local scheme=http access="open without login to every user and program of this machine (127.0.0.1 only)"
  [ -z "$tls_certificate" ] || scheme=https
  [ -z "$password_file" ] || access="login required (users of $password_file, realm $realm)"
  cat <<EOF

qxportal demo gateway: $scheme://127.0.0.1:$port/QX/qxportal.exe?kv1=main
  access: $access; see README "Deploying"
  home page with live status   $scheme://127.0.0.1:$port/QX/qxportal.exe?kv1=hp&kv2=check
  receivers STORE1 ($receiver1, port $store1_port) and STORE2 ($receiver2, port $store2_port): $running of 2 running
  try: Query (patient name "MÜLLER" or "ИВАНОВА"), tick rows, View / Export (d:\\Export) / Send;
       Database (tick DB1, browse, follow a series); Medium query with e:\\; Test center; Restore
installation: $dest (received files in drives/d/Incoming, exports in drives/d/Export)
Ctrl-C stops the web server and the receivers.
EOF
  wait "$server_pid" || true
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
