#!/usr/bin/env bash
# run.sh: browser tests. Prepares a demo installation in a temporary directory
# (scripts/demo.sh --prepare-only, with free ports and receiver programs named
# for this run), serves it with lighttpd, has the console start the two DICOM
# receivers, then walks the pages and the main flows with headless Chromium
# (playwright-core, installed here with npm when missing, like axe-core for
# the accessibility checks). At the end, also on
# failure, it stops exactly the lighttpd and the receivers it started.
#
# The receivers listen on 127.0.0.1 through the demo's loopback preload; the
# test runs, in addition, in a network namespace of its own with only the
# loopback interface, so nothing it starts is reachable from outside.
#   tests/browser/run.sh <builddir> [flow ...]
# Screenshots go to tests/browser/artifacts/.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
[ $# -ge 1 ] || { echo "usage: $0 <builddir> [flow ...]" >&2; exit 2; }
build="$(cd "$1" && pwd)"
shift

# Brings the loopback interface of a fresh network namespace up.
loopback_up() {
  if command -v ip >/dev/null 2>&1; then
    ip link set lo up
  else
    python3 - <<'PY'
import fcntl, socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
req = struct.pack('16sH', b'lo', 0)
flags = struct.unpack('16sH', fcntl.ioctl(s, 0x8913, req))[1]  # SIOCGIFFLAGS
fcntl.ioctl(s, 0x8914, struct.pack('16sH', b'lo', flags | 0x1 | 0x40))  # SIOCSIFFLAGS: UP, RUNNING
PY
  fi
}

if [ -z "${QX_BROWSER_ISOLATED:-}" ]; then
  for tool in lighttpd node npm /usr/bin/chromium unshare storescp; do
    command -v "$tool" >/dev/null || { echo "browser: $tool is missing (make deps)" >&2; exit 1; }
  done
  if [ ! -d "$here/node_modules/playwright-core" ] || [ ! -d "$here/node_modules/axe-core" ]; then
    echo "browser: installing playwright-core and axe-core with npm"
    if ! (cd "$here" && npm ci --no-audit --no-fund --loglevel=error); then
      echo "browser: FAILED: could not install playwright-core from the npm registry (is it reachable?)" >&2
      exit 1
    fi
  fi
  export QX_BROWSER_ISOLATED=1
  if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    exec unshare -n "$0" "$build" "$@"
  elif unshare -rn true 2>/dev/null; then
    exec unshare -rn "$0" "$build" "$@"
  fi
  echo "browser: FAILED: cannot make a network namespace (unshare -n / unshare -rn)" >&2
  exit 1
fi

loopback_up

work="$(mktemp -d "${TMPDIR:-/tmp}/qx-browser-XXXXXX")"
dest="$work/demo"
prefix="qxb$$r"
server_pid=""
watcher_pid=""

# Process ids of this run's receivers: programs running from its libexec/.
receiver_pids() {
  local link exe pid
  for link in /proc/[0-9]*/exe; do
    exe="$(readlink "$link" 2>/dev/null)" || continue
    case "${exe% (deleted)}" in
      "$dest/libexec/${prefix}1"|"$dest/libexec/${prefix}2"|"$dest/libexec/${prefix}3") pid="${link#/proc/}"; echo "${pid%/exe}" ;;
    esac
  done
}

cleanup() {
  local pids link pid
  if [ -n "$watcher_pid" ]; then kill "$watcher_pid" 2>/dev/null || true; wait "$watcher_pid" 2>/dev/null || true; fi
  # One the console's restart started (bin/qxwatch of this run) ends too.
  for link in /proc/[0-9]*/exe; do
    [ "$(readlink "$link" 2>/dev/null)" = "$dest/bin/qxwatch" ] || continue
    pid="${link#/proc/}"; kill "${pid%/exe}" 2>/dev/null || true
  done
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  pids="$(receiver_pids)"
  # shellcheck disable=SC2086
  if [ -n "$pids" ]; then kill $pids 2>/dev/null || true; sleep 0.3; fi
  pids="$(receiver_pids)"
  # shellcheck disable=SC2086
  if [ -n "$pids" ]; then kill -KILL $pids 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Ports that are free on 127.0.0.1 right now: web server, three receivers and
# the destination that never answers.
read -r port store1 store2 store3 offsite < <(node -e '
  const net = require("net");
  const servers = [0, 1, 2, 3, 4].map(() => net.createServer());
  Promise.all(servers.map((s) => new Promise((ok) => s.listen(0, "127.0.0.1", ok)))).then(() => {
    console.log(servers.map((s) => s.address().port).join(" "));
    servers.forEach((s) => s.close());
  });')

QX_DEMO_PORT="$port" QX_DEMO_STORE1_PORT="$store1" QX_DEMO_STORE2_PORT="$store2" QX_DEMO_STORE3_PORT="$store3" \
QX_DEMO_OFFSITE_PORT="$offsite" QX_DEMO_RECEIVER_PREFIX="$prefix" \
QX_DEMO_SERVER_NAME=qxgateway.test QX_DEMO_PLAIN_HTTP_NAME=yes \
  "$repo/scripts/demo.sh" --prepare-only "$build" "$dest"
lighttpd -D -f "$dest/lighttpd.conf" &
server_pid=$!
# The installation's new-image watcher, as the console's restart starts it.
if [ -x "$dest/bin/qxwatch" ]; then
  QX_DRIVES="$dest/drives" "$dest/bin/qxwatch" &
  watcher_pid=$!
fi

for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  kill -0 "$server_pid" 2>/dev/null || { echo "browser: lighttpd did not start:" >&2; cat "$dest/lighttpd-error.log" >&2 || true; exit 1; }
  sleep 0.1
done

mkdir -p "$here/artifacts"
QX_BROWSER_INSTALL="$dest" QX_BROWSER_BUILD="$build" QX_BROWSER_RECEIVERS="${prefix}1 ${prefix}2 ${prefix}3" \
QX_BROWSER_PORTS="$store1 $store2 $offsite $store3" QX_BROWSER_HOST_NAME=qxgateway.test \
  node "$here/flows.js" "http://127.0.0.1:$port" "$here/artifacts" "$@"
