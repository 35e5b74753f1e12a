#!/usr/bin/env bash
# run.sh: browser tests. Prepares a demo installation in a temporary
# directory, serves it with lighttpd on a free 127.0.0.1 port, walks it with
# headless Chromium (playwright-core, installed here with npm when missing)
# and stops exactly the lighttpd it started.
#   tests/browser/run.sh <builddir>
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
[ $# -eq 1 ] || { echo "usage: $0 <builddir>" >&2; exit 2; }
build="$(cd "$1" && pwd)"

for tool in lighttpd node npm /usr/bin/chromium; do
  command -v "$tool" >/dev/null || { echo "browser: $tool is missing (make deps)" >&2; exit 1; }
done

if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "browser: installing playwright-core with npm"
  if ! (cd "$here" && npm ci --no-audit --no-fund --loglevel=error); then
    echo "browser: FAILED: could not install playwright-core from the npm registry (is it reachable?)" >&2
    exit 1
  fi
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/qx-browser-XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A port that is free on 127.0.0.1 right now.
port="$(node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close();});')"

QX_DEMO_PORT="$port" "$repo/scripts/demo.sh" --prepare-only "$build" "$work/demo"
lighttpd -D -f "$work/demo/lighttpd.conf" &
server_pid=$!

for _ in $(seq 1 100); do
  if node -e 'require("net").connect(+process.argv[1],"127.0.0.1").on("connect",()=>process.exit(0)).on("error",()=>process.exit(1))' "$port"; then
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || { echo "browser: lighttpd did not start:" >&2; cat "$work/demo/lighttpd-error.log" >&2 || true; exit 1; }
  sleep 0.1
done

node "$here/walk.js" "http://127.0.0.1:$port" "$here/artifacts"
