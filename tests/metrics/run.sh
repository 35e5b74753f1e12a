#!/usr/bin/env bash
# run.sh: the metrics endpoint as Prometheus sees it. A demo installation
# (scripts/demo.sh --prepare-only, free ports, receiver programs named for
# this run) gets one more destination, HUNG, whose port listens but never
# answers; lighttpd serves it on 127.0.0.1 and the console starts its two
# receivers. Checked: promtool accepts the scrape; a Prometheus of our own
# (127.0.0.1, free port, its own storage) scraping /QX/metrics every 2 s with
# a 2 s timeout finds the answering partner up, the refusing and the hung
# one down (the hung one timed out), both receivers up and every scrape
# within its deadline; after "Stop servers" the receivers go to 0. Then,
# with HTTPS, the console's digest login and a metrics users file: the
# metrics answer without the console's login and check HTTP Basic.
# Only what this run started is stopped, by process id (the receivers by
# their program files in this run's installation).
#   tests/metrics/run.sh <builddir>
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
[ $# -eq 1 ] || { echo "usage: $0 <builddir>" >&2; exit 2; }
build="$(cd "$1" && pwd)"
for tool in lighttpd curl python3 prometheus promtool storescp openssl; do
  command -v "$tool" >/dev/null || { echo "metrics: $tool is missing (make deps)" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/qx-metrics-XXXXXX")"
dest="$work/demo"
prefix="qxm$$r"
server_pid="" prometheus_pid="" hung_pid=""

# The receivers and the new-image watcher the console started for this run.
installation_pids() {
  local link exe pid
  for link in /proc/[0-9]*/exe; do
    exe="$(readlink "$link" 2>/dev/null)" || continue
    case "${exe% (deleted)}" in
      "$dest/libexec/${prefix}1"|"$dest/libexec/${prefix}2"|"$dest/bin/qxwatch") pid="${link#/proc/}"; echo "${pid%/exe}" ;;
    esac
  done
}
stop_pid() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  local pids
  stop_pid "$prometheus_pid"
  stop_pid "$server_pid"
  stop_pid "$hung_pid"
  pids="$(installation_pids)"
  # shellcheck disable=SC2086
  if [ -n "$pids" ]; then kill $pids 2>/dev/null || true; sleep 0.3; fi
  pids="$(installation_pids)"
  # shellcheck disable=SC2086
  if [ -n "$pids" ]; then kill -KILL $pids 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
check() {  # check <description> <command...>
  local what="$1"; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

free_ports() {
  python3 -c '
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))' "$1"
}
read -r port store1 store2 offsite hung prom_port < <(free_ports 6)

# The partner that never answers: connections complete in the kernel, then
# nothing (no accept, no byte), so its C-ECHO waits for its 5 s timeout.
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(64); time.sleep(3600)' "$hung" &
hung_pid=$!

prepare() {
  QX_DEMO_PORT="$port" QX_DEMO_STORE1_PORT="$store1" QX_DEMO_STORE2_PORT="$store2" \
  QX_DEMO_OFFSITE_PORT="$offsite" QX_DEMO_RECEIVER_PREFIX="$prefix" \
    "$repo/scripts/demo.sh" --prepare-only "$build" "$dest" >/dev/null 2>"$work/prepare.log" ||
    { cat "$work/prepare.log" >&2; exit 1; }
  printf '\n[HUNG]\nEchoCheck=HUNG 127.0.0.1 %s\n' "$hung" >> "$dest/drives/d/HalvornRoot/conf/Destinations.conf"
}
start_server() {
  lighttpd -tt -f "$dest/lighttpd.conf" || { echo "metrics: lighttpd configuration refused" >&2; exit 1; }
  lighttpd -D -f "$dest/lighttpd.conf" &
  server_pid=$!
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "metrics: lighttpd did not start:" >&2
  cat "$dest/lighttpd-error.log" >&2 || true
  exit 1
}

prepare
start_server
base="http://127.0.0.1:$port"
curl -s -o "$work/restart.html" "$base/QX/qxportal.exe?kv1=restart"
check "console started both receivers" [ "$(grep -c 'data-status="running"' "$work/restart.html")" -ge 2 ]

# --- One scrape by hand: header, format, the deadline it was given.
took="$(curl -s -D "$work/headers" -o "$work/scrape.txt" -w '%{time_total}' \
        -H 'X-Prometheus-Scrape-Timeout-Seconds: 4' "$base/QX/metrics")"
check "content type of the exposition format" \
  grep -qi '^Content-Type: text/plain; version=0.0.4; charset=utf-8' "$work/headers"
check "status 200 although partners are down" grep -q '^HTTP/1.1 200' "$work/headers"
check "promtool check metrics accepts the scrape" bash -c 'promtool check metrics < "$1"' _ "$work/scrape.txt"
check "hung partner timed out in the scrape" grep -q '^qxportal_partner_check_timed_out{partner="HUNG",ae_title="HUNG"} 1$' "$work/scrape.txt"
check "scrape with a hung partner ended within its 4 s (took $took s)" python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) < 4 else 1)" "$took"

# --- Prometheus scraping the gateway.
cat > "$work/prometheus.yml" <<EOF2
global:
  scrape_interval: 4s
  scrape_timeout: 4s
rule_files:
  - $repo/install/monitoring/qxportal-rules.yml
scrape_configs:
  - job_name: qxportal
    metrics_path: /QX/metrics
    static_configs:
      - targets: ['127.0.0.1:$port']
EOF2
check "promtool check config" promtool check config "$work/prometheus.yml"
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$prom_port" --log.level=warn > "$work/prometheus.log" 2>&1 &
prometheus_pid=$!

# The value of the one series a PromQL query returns, or "none".
query() {
  curl -s --get --data-urlencode "query=$1" "http://127.0.0.1:$prom_port/api/v1/query" |
    python3 -c '
import json, sys
try:
    r = json.load(sys.stdin)["data"]["result"]
    print(r[0]["value"][1] if len(r) == 1 else "none")
except Exception:
    print("none")'
}
# Waits up to 40 s until the query gives the value.
await_value() {
  local q="$1" want="$2" got=""
  for _ in $(seq 1 80); do
    got="$(query "$q")"
    [ "$got" = "$want" ] && return 0
    sleep 0.5
  done
  echo "     $q = $got, wanted $want" >&2
  return 1
}

check "Prometheus: answering partner ARCHIVE_MAIN up" await_value 'qxportal_partner_up{partner="ARCHIVE_MAIN"}' 1
check "Prometheus: OFFSITE_PACS down" await_value 'qxportal_partner_up{partner="OFFSITE_PACS"}' 0
check "Prometheus: HUNG down" await_value 'qxportal_partner_up{partner="HUNG"}' 0
check "Prometheus: HUNG timed out" await_value 'qxportal_partner_check_timed_out{partner="HUNG"}' 1
check "Prometheus: FILM_PRINTER (no echo check) absent" await_value 'count(qxportal_partner_up{partner="FILM_PRINTER"}) or vector(0)' 0
check "Prometheus: receiver STORE1 up" await_value 'qxportal_receiver_process_up{receiver="STORE1"}' 1
check "Prometheus: receiver STORE2 up" await_value 'qxportal_receiver_process_up{receiver="STORE2"}' 1
check "Prometheus: two scrapes or more" await_value 'count_over_time(up{job="qxportal"}[1m]) >= bool 2' 1
check "Prometheus: every scrape succeeded" await_value 'min_over_time(up{job="qxportal"}[1m])' 1
check "Prometheus: every scrape within the 4 s timeout" await_value 'max_over_time(scrape_duration_seconds{job="qxportal"}[1m]) < bool 4' 1
check "Prometheus: series index records" await_value 'qxportal_series_index_records > bool 0' 1
check "Prometheus: locations up" await_value 'sum(qxportal_location_up)' 2

curl -s -o "$work/stop.html" "$base/QX/qxportal.exe?kv1=stop"
check "console stopped the servers" grep -q 'Stopping' "$work/stop.html"
check "Prometheus after Stop servers: STORE1 down" await_value 'qxportal_receiver_process_up{receiver="STORE1"}' 0
check "Prometheus after Stop servers: STORE2 down" await_value 'qxportal_receiver_process_up{receiver="STORE2"}' 0
check "Prometheus after Stop servers: ARCHIVE_MAIN (STORE1) down" await_value 'qxportal_partner_up{partner="ARCHIVE_MAIN"}' 0
check "Prometheus after Stop servers: still scraped" await_value 'up{job="qxportal"}' 1
stop_pid "$prometheus_pid"; prometheus_pid=""
stop_pid "$server_pid"; server_pid=""

# --- HTTPS, the console's digest login and a metrics users file.
if [ -f /usr/lib/lighttpd/mod_openssl.so ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
    -subj /CN=localhost >/dev/null 2>&1
  printf 'correct-horse\n' | "$repo/scripts/make-password-file.sh" "$work/users.digest" operator >/dev/null 2>&1
  printf 'prometheus:%s\n' "$(openssl passwd -6 scrape-secret)" > "$work/metrics.htpasswd"
  QX_DEMO_TLS_CERTIFICATE="$work/cert.pem" QX_DEMO_TLS_KEY="$work/key.pem" \
  QX_DEMO_PASSWORD_FILE="$work/users.digest" QX_DEMO_METRICS_USERS_FILE="$work/metrics.htpasswd" \
  QX_DEMO_METRICS_SCRAPERS="192.0.2.7" prepare
  start_server
  tls=(--cacert "$work/cert.pem" --resolve "localhost:$port:127.0.0.1" -H 'X-Prometheus-Scrape-Timeout-Seconds: 1')
  https="https://localhost:$port"
  code() { curl -s -o "$work/body" -w '%{http_code}' "${tls[@]}" "$@"; }
  check "https: the console's pages still need the login" [ "$(code "$https/QX/qxportal.exe?kv1=main")" = 401 ]
  check "https: metrics without the console's login (loopback)" [ "$(code "$https/QX/metrics")" = 200 ]
  check "https: metrics with the right Basic user" [ "$(code -u prometheus:scrape-secret "$https/QX/metrics")" = 200 ]
  check "https: the scrape arrives" grep -q '^qxportal_build_info' "$work/body"
  check "https: metrics with a wrong Basic password refused" [ "$(code -u prometheus:wrong "$https/QX/metrics")" = 401 ]
  check "https: the console's digest user is no metrics user" \
    [ "$(code -u operator:correct-horse "$https/QX/metrics")" = 401 ]
else
  echo "note: lighttpd has no mod_openssl; HTTPS and Basic not tried"
fi

if [ "$failures" -gt 0 ]; then
  echo "metrics: $failures checks failed"
  tail -20 "$work/prometheus.log" 2>/dev/null || true
  exit 1
fi
echo "metrics: all checks passed"
