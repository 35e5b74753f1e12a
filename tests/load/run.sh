#!/usr/bin/env bash
# run.sh: the load run. A demo installation with a few hundred images,
# served by lighttpd on a free 127.0.0.1 port, under a bounded wrk load
# (mix.lua: home page, index query, database tree) while the series index
# and the databases' own indexes are rebuilt in a loop through the same
# server. Fails on any non-2xx answer, socket error, torn page (a body that
# does not end with </html>) or temporary file left behind.
#   tests/load/run.sh <builddir>
# LOAD_SECONDS (default 30), LOAD_THREADS (2), LOAD_CONNECTIONS (8); LOAD_KEEP=1
# keeps the work directory for a look afterwards.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
[ $# -eq 1 ] || { echo "usage: $0 <builddir>" >&2; exit 2; }
build="$(cd "$1" && pwd)"
seconds="${LOAD_SECONDS:-30}"
threads="${LOAD_THREADS:-2}"
connections="${LOAD_CONNECTIONS:-8}"

for tool in lighttpd wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "load: $tool is missing (make deps)" >&2; exit 1; }
done
[ -x "$build/qxgen" ] || { echo "load: $build/qxgen missing; build first" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/qx-load-XXXXXX")"
server_pid=""
loop_pid=""
cleanup() {
  [ -n "$loop_pid" ] && kill "$loop_pid" 2>/dev/null && wait "$loop_pid" 2>/dev/null
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  [ -n "${LOAD_KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
demo="$work/demo"
QX_DEMO_PORT="$port" "$repo/scripts/demo.sh" --prepare-only "$build" "$demo" >/dev/null
# The CGI's temporary files go where this run can count them.
cgitmp="$work/cgitmp"
mkdir -p "$cgitmp"
printf 'setenv.add-environment += ( "TMPDIR" => "%s" )\n' "$cgitmp" >> "$demo/lighttpd.conf"

# Data: the demo's own when it made some; else DB1 with 4 patients x 2
# studies x 3 series x 4 images and a smaller DB2.
if [ -z "$(find "$demo/drives/d/Archive/DB1" -type f -print -quit)" ]; then
  "$build/qxgen" --out "$demo/drives/d/Archive/DB1" --patients 4 --studies 2 --series 3 --images 4 --seed 11 \
    --rows 16 --cols 16 >/dev/null
  "$build/qxgen" --out "$demo/drives/d/Archive/DB2" --patients 2 --studies 1 --series 2 --images 2 --seed 12 \
    --modality MR --rows 16 --cols 16 >/dev/null
fi
images="$(find "$demo/drives/d/Archive" -type f ! -name '.qxportal-index*' | wc -l)"

lighttpd -D -f "$demo/lighttpd.conf" &
server_pid=$!
base="http://127.0.0.1:$port/QX/qxportal.exe"
for _ in $(seq 1 100); do
  curl -s -o /dev/null "$base?kv1=main" && break
  kill -0 "$server_pid" 2>/dev/null || { echo "load: lighttpd did not start" >&2; cat "$demo/lighttpd-error.log" >&2; exit 1; }
  sleep 0.1
done
# The first index before the load starts.
curl -sf -o /dev/null "$base?kv1=idxgen"

# The rebuild loop: idxgen (series index) and idxgen2 (the databases' own
# indexes, recreated) in turn; every answer read to its end must be a whole
# page.
loop_log="$work/loop.log"
(
  n=0
  while :; do
    action=idxgen; [ $((n % 2)) -eq 1 ] && action=idxgen2
    # Every fifth pair is cut off early, as an operator leaving the page
    # does: the web server then ends the program, which must take its
    # half-written index with it.
    if [ $((n % 10)) -ge 8 ]; then
      curl -s -o /dev/null --max-time "0.0$((n % 7 + 2))" "$base?kv1=$action" || true
      n=$((n + 1))
      continue
    fi
    if body="$(curl -s -w '\n%{http_code}' "$base?kv1=$action")"; then
      code="${body##*$'\n'}"
      page="${body%$'\n'*}"
      if [ "$code" != 200 ] || ! printf '%s' "$page" | grep -q '</html>[[:space:]]*$'; then
        echo "bad $action $code"
      else
        echo "ok $action"
      fi
    else
      echo "bad $action curl"
    fi
    n=$((n + 1))
  done
) > "$loop_log" &
loop_pid=$!

result="$work/wrk.out"
wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout 30s -s "$here/mix.lua" "http://127.0.0.1:$port/" > "$result"
kill "$loop_pid" 2>/dev/null; wait "$loop_pid" 2>/dev/null || true
loop_pid=""
# Let the last requests end (the server's CGI children) before counting files.
for _ in $(seq 1 300); do
  pgrep -P "$server_pid" >/dev/null || break
  sleep 0.1
done

value() { awk -v k="$1" '$1 == k { print $2 }' "$result"; }
rebuilds_ok="$(grep -c '^ok' "$loop_log" || true)"
rebuilds_bad="$(grep -c '^bad' "$loop_log" || true)"
left_tmp="$(find "$cgitmp" -mindepth 1 | wc -l)"
left_fdb="$(find "$demo/drives/d/HalvornRoot/FDB" -mindepth 1 ! -name dblocations.dat | wc -l)"
# A location index keeps an empty rollback journal beside it on purpose (its
# in-place updates then never create or remove a file in the directory); a
# journal with content, or any other file, is left behind.
left_db="$(find "$demo/drives/d/Archive" -name '.qxportal-index.sqlite?*' ! \( -name '.qxportal-index.sqlite-journal' -empty \) | wc -l)"

echo "load: ${seconds}s, wrk -t$threads -c$connections, lighttpd on 127.0.0.1:$port, $images DICOM files in 2 locations"
echo "  requests       $(value requests) (failures: non-2xx $(value non2xx), socket errors $(value socket_errors), torn pages $(value torn))"
echo "  latency        p50 $(value p50_ms) ms, p99 $(value p99_ms) ms, max $(value max_ms) ms"
echo "  index rebuilds $rebuilds_ok whole pages, $rebuilds_bad failed"
echo "  left behind    $left_tmp in the CGI's TMPDIR, $left_fdb beside the series index, $left_db beside database indexes"

fail=0
[ "$(value responses)" -gt 0 ] || { echo "load: FAILED: no responses"; fail=1; }
for k in non2xx socket_errors torn; do
  [ "$(value $k)" = 0 ] || { echo "load: FAILED: $k = $(value $k)"; fail=1; }
done
[ "$rebuilds_bad" = 0 ] && [ "$rebuilds_ok" -gt 0 ] || { echo "load: FAILED: index rebuilds"; grep '^bad' "$loop_log" | head; fail=1; }
[ "$left_tmp" = 0 ] && [ "$left_fdb" = 0 ] && [ "$left_db" = 0 ] || { echo "load: FAILED: temporary files left"; fail=1; }
exit $fail
