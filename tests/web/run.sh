#!/usr/bin/env bash
# run.sh: the installation's web server configuration, tried with curl the
# way a hostile client would. A demo installation (scripts/demo.sh
# --prepare-only) is served by lighttpd on a free 127.0.0.1 port with its own
# lighttpd.conf; checked: the response headers of pages and files, foreign
# Host names, every spelling of the DICOM module, directory listings, a link
# out of the document root, the request body limit; then, with a password
# file (and a certificate when lighttpd has mod_openssl), the login.
# Only the lighttpd this run started is stopped, by its process id.
#   tests/web/run.sh <builddir>
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
[ $# -eq 1 ] || { echo "usage: $0 <builddir>" >&2; exit 2; }
build="$(cd "$1" && pwd)"
for tool in lighttpd curl python3 openssl md5sum; do
  command -v "$tool" >/dev/null || { echo "web: $tool is missing (make deps)" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/qx-web-XXXXXX")"
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() { stop_server; rm -rf "$work"; }
trap cleanup EXIT

failures=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
check() {  # check <description> <command...>
  local what="$1"; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
dest="$work/demo"
server_name="Gateway.Example.org"
prepare() {
  QX_DEMO_PORT="$port" QX_DEMO_SERVER_NAME="$server_name" QX_DEMO_PLAIN_HTTP_NAME=yes QX_DEMO_RECEIVER_PREFIX="qxw$$r" \
    "$repo/scripts/demo.sh" --prepare-only "$build" "$dest" >/dev/null 2>"$work/prepare.log" ||
    { cat "$work/prepare.log" >&2; exit 1; }
}

start_server() {
  lighttpd -tt -f "$dest/lighttpd.conf" || { echo "web: configuration refused" >&2; exit 1; }
  lighttpd -D -f "$dest/lighttpd.conf" &
  server_pid=$!
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "web: lighttpd did not start:" >&2
  cat "$dest/lighttpd-error.log" >&2 || true
  exit 1
}

base="http://127.0.0.1:$port"
page="$base/QX/qxportal.exe?kv1=main"

# Status code of a GET; extra arguments go to curl.
status() { curl -s -o "$work/body" -w '%{http_code}' "$@"; }
# Header value (lower-case name) of the last response saved in $work/headers.
header() { grep -i "^$1:" "$work/headers" | head -1 | cut -d: -f2- | sed -e 's/^ *//' -e 's/\r$//'; }

# Drive c is a link to a directory elsewhere, as an installation may map its
# drives: the pages must still be served although lighttpd follows no link.
mkdir -p "$dest/drives" "$work/drive-c"
ln -s "$work/drive-c" "$dest/drives/c"
# A host name over plain HTTP is refused unless asked for (tests only).
check "host name without a certificate refused" bash -c \
  '! QX_DEMO_PORT="$1" QX_DEMO_SERVER_NAME=gateway.example.org "$2/scripts/demo.sh" --prepare-only "$3" "$4/plain" >/dev/null 2>"$4/plain.log" && grep -q "needs HTTPS" "$4/plain.log"' \
  _ "$port" "$repo" "$build" "$work"
prepare
start_server

# --- Headers of a console page and of a static file.
curl -s -D "$work/headers" -o "$work/page.html" "$page"
check "console page answers" grep -q '</html>' "$work/page.html"
check "page: X-Content-Type-Options nosniff" [ "$(header x-content-type-options)" = "nosniff" ]
check "page: Referrer-Policy same-origin" [ "$(header referrer-policy)" = "same-origin" ]
check "page: Cache-Control no-store" [ "$(header cache-control)" = "no-store" ]
csp="$(header content-security-policy)"
check "page: CSP frame-ancestors 'none'" grep -q "frame-ancestors 'none'" <<<"$csp"
check "page: CSP default-src 'none'" grep -q "default-src 'none'" <<<"$csp"
check "page: CSP allows no inline script at large" bash -c "! grep -q \"unsafe-inline\\|unsafe-eval\\|\\*\" <<<\"\$1\"" _ "$csp"
# Every inline script and style block of the page is among the hashes the
# policy allows (else the browser would refuse the page's own script).
allowed="$("$repo/scripts/content-security-policy.py" "$work/page.html")"
for source in $(grep -o "'sha256-[^']*'" <<<"$allowed"); do
  check "page: CSP allows the page's own inline block $source" grep -qF -- "$source" <<<"$csp"
done
curl -s -D "$work/headers" -o /dev/null "$base/index.html"
check "static file: nosniff" [ "$(header x-content-type-options)" = "nosniff" ]
check "static file: CSP" grep -q "frame-ancestors 'none'" <<<"$(header content-security-policy)"

# --- Host names: the installation's own are answered, any other is refused.
port_suffix=":$port"
while read -r host expect; do
  code="$(status -H "Host: $host" "$page")"
  if [ "$expect" = yes ]; then
    check "Host '$host' answered ($code)" [ "$code" = 200 ]
  else
    check "Host '$host' refused ($code)" bash -c '[[ "$1" =~ ^(400|403|421)$ ]] && ! grep -q "qxportal.exe" "$2"' _ "$code" "$work/body"
  fi
done <<EOF2
127.0.0.1 yes
127.0.0.1$port_suffix yes
localhost yes
LOCALHOST$port_suffix yes
[::1]$port_suffix yes
gateway.example.org yes
Gateway.Example.Org$port_suffix yes
evil.example no
attacker.test$port_suffix no
127.0.0.1.nip.example no
localhost.evil.example no
gateway.example.org.evil.example no
gatewayxexample.org no
example.org no
EOF2

# --- The DICOM module is served under no spelling, and is not in the root.
check "module outside the document root" bash -c '! find "$1/drives/c/xampp/htdocs" -name "*.so" | grep -q .' _ "$dest"
for path in /QX/libqxdicom.so /QX/libqxdicom.so/ /QX/libqxdicom.so/x /QX/libqxdicom%2eso /QX/libqxdicom%2Eso \
            /QX/LIBQXDICOM.SO /QX/libqxdicom.so. /QX/./libqxdicom.so /QX/ImageCache/../libqxdicom.so \
            /Quorin/libqxdicom.so /QX/libqxdicom.so%00 /QX/libqxdicom.so%20; do
  code="$(status --path-as-is "$base$path")"
  check "module '$path' not served ($code)" bash -c '[ "$1" != 200 ] && ! head -c 4 "$2" | grep -q ELF' _ "$code" "$work/body"
done
# Whatever shared object a site puts into the root is not served either.
cp "$dest/lib/libqxdicom.so" "$dest/drives/c/xampp/htdocs/QX/planted.so"
check "planted .so not served" [ "$(status "$base/QX/planted.so")" != 200 ]
rm -f "$dest/drives/c/xampp/htdocs/QX/planted.so"

# --- Listings only where a page links one; no link followed out of the root.
check "log directory listed" [ "$(status "$base/QX/log/")" = 200 ]
for path in / /QX/ /Quorin/ /QX/ImageCache/ /Quorin/ImageCache/; do
  code="$(status "$base$path")"
  check "no listing of '$path' ($code)" bash -c '! grep -qi "index of" "$1"' _ "$work/body"
done
ln -s /etc/passwd "$dest/drives/c/xampp/htdocs/QX/linked.txt"
check "link out of the root not followed" [ "$(status "$base/QX/linked.txt")" != 200 ]
rm -f "$dest/drives/c/xampp/htdocs/QX/linked.txt"

# --- Request bodies: the configured 64 MB limit refuses a larger body at
# once (judged by its announced length; nothing is sent), a small one passes.
big=$((64 * 1024 * 1024 + 1))
answer="$(printf 'POST /QX/qxportal.exe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\nConnection: close\r\n\r\n' "$big" |
          timeout 10 curl -s telnet://127.0.0.1:"$port" | head -1 | tr -d '\r')" || true
check "body over 64 MB refused ($answer)" grep -q " 413 " <<<"$answer"
check "small body accepted" [ "$(status --data 'kv1=main' "$base/QX/qxportal.exe")" = 200 ]

# --- Login: with a password file (and HTTPS when the module is there) a
# request without or with wrong credentials gets 401, the right user 200.
stop_server
printf 'correct-horse\n' | "$repo/scripts/make-password-file.sh" "$work/users.digest" operator >/dev/null 2>&1
check "password file holds no clear password" bash -c '! grep -q correct-horse "$1"' _ "$work/users.digest"
tls=()
if [ -f /usr/lib/lighttpd/mod_openssl.so ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
    -subj /CN=localhost >/dev/null 2>&1
  export QX_DEMO_TLS_CERTIFICATE="$work/cert.pem" QX_DEMO_TLS_KEY="$work/key.pem"
  tls=(--cacert "$work/cert.pem")
  base="https://localhost:$port"
  page="$base/QX/qxportal.exe?kv1=main"
else
  echo "note: lighttpd has no mod_openssl; the login is tried over HTTP"
fi
QX_DEMO_PASSWORD_FILE="$work/users.digest" prepare
start_server
resolve=(--resolve "localhost:$port:127.0.0.1")
check "login: no credentials 401" [ "$(status "${tls[@]}" "${resolve[@]}" "$page")" = 401 ]
check "login: no page without credentials" bash -c '! grep -q "qxportal.exe" "$1"' _ "$work/body"
check "login: wrong password 401" [ "$(status "${tls[@]}" "${resolve[@]}" --digest -u operator:wrong-horse "$page")" = 401 ]
check "login: right password 200" [ "$(status "${tls[@]}" "${resolve[@]}" --digest -u operator:correct-horse "$page")" = 200 ]
check "login: the page arrives" grep -q '</html>' "$work/body"
check "login: the log directory too needs it" [ "$(status "${tls[@]}" "${resolve[@]}" "$base/QX/log/")" = 401 ]
# Behind HTTPS and the login the console still tells its own pages from
# another site's: an action asked for with a foreign Origin is refused, the
# same action posted from its own origin runs ("stop" of this run's
# receivers, which are not running; a browser's GET would get the question).
own_origin="${base%/}"
check "login: action from another origin refused" bash -c \
  'curl -s "$@" -H "Origin: https://evil.example" -o "$0" && grep -q "Request refused" "$0"' "$work/body" \
  "${tls[@]}" "${resolve[@]}" --digest -u operator:correct-horse "$base/QX/qxportal.exe?kv1=stop"
check "login: action from the console's own origin runs" bash -c \
  'o="$1"; shift; curl -s "$@" -H "Origin: $o" -o "$0" && ! grep -q "Request refused" "$0" && grep -q "Stopping" "$0"' "$work/body" \
  "$own_origin" "${tls[@]}" "${resolve[@]}" --http1.1 --digest -u operator:correct-horse -d kv1=stop "$base/QX/qxportal.exe"
if [ ${#tls[@]} -gt 0 ]; then
  check "https: plain HTTP is not answered with a page" \
    bash -c '[ "$(curl -s -o /dev/null -w "%{http_code}" "http://127.0.0.1:$1/QX/qxportal.exe?kv1=main")" != 200 ]' _ "$port"
fi

if [ "$failures" -gt 0 ]; then
  echo "web: $failures checks failed"
  exit 1
fi
echo "web: all checks passed"
