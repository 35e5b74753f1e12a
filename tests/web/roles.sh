#!/usr/bin/env bash
# roles.sh: roles and the audit log through the real web server: a demo
# installation (scripts/demo.sh --prepare-only) with a password file and a
# roles file, served by lighttpd on a free 127.0.0.1 port. Every user (an
# admin, an operator, a viewer, a user the roles file does not name) asks
# for every kind of action with digest login: allowed, or 403 with the one
# line naming user, action and role. Then the audit log holds a Security
# Alert per refusal, its chain verifies, it is not served as a file, and a
# viewer's menu shows the admin's actions as unavailable. A Send whose client
# leaves after a second is still recorded whole by its job: its begin, then
# one outcome naming the user, both series and the target; an Export alike.
# Only the lighttpd and the receiver this run started are stopped, by their
# process ids.
#   tests/web/roles.sh <builddir>
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
[ $# -eq 1 ] || { echo "usage: $0 <builddir>" >&2; exit 2; }
build="$(cd "$1" && pwd)"
for tool in lighttpd curl python3; do
  command -v "$tool" >/dev/null || { echo "roles: $tool is missing (make deps)" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/qx-roles-XXXXXX")"
server_pid=""
receiver_pid=""
cleanup() {
  if [ -n "$receiver_pid" ]; then
    kill "$receiver_pid" 2>/dev/null || true
    wait "$receiver_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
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

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
port="$(free_port)"
store1="$(free_port)"
dest="$work/demo"
password="correct-horse-battery"
for user in admin1 oper1 view1 other1; do
  printf '%s\n' "$password" | "$repo/scripts/make-password-file.sh" "$work/users.digest" "$user" >/dev/null 2>&1
done
printf '# roles of the console\nadmin1 admin\noper1 operator\nview1 viewer\n' > "$work/roles"

QX_DEMO_PORT="$port" QX_DEMO_STORE1_PORT="$store1" QX_DEMO_RECEIVER_PREFIX="qxr$$r" QX_DEMO_PASSWORD_FILE="$work/users.digest" \
QX_DEMO_ROLES_FILE="$work/roles" \
  "$repo/scripts/demo.sh" --prepare-only "$build" "$dest" >/dev/null 2>"$work/prepare.log" ||
  { cat "$work/prepare.log" >&2; exit 1; }
lighttpd -tt -f "$dest/lighttpd.conf" || { echo "roles: configuration refused" >&2; exit 1; }
lighttpd -D -f "$dest/lighttpd.conf" &
server_pid=$!
for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done

base="http://127.0.0.1:$port/QX/qxportal.exe"
status() {  # status <user> <query>: the HTTP status; the page in $work/body
  curl -s --digest -u "$1:$password" -o "$work/body" -w '%{http_code}' "$base?$2"
}
rank() { case "$1" in admin) echo 2 ;; operator) echo 1 ;; *) echo 0 ;; esac; }

# query | the action as the refusal names it | the role it needs
refusals=0
while IFS='|' read -r query action needed; do
  for user in admin1 oper1 view1 other1; do
    case "$user" in admin1) role=admin ;; oper1) role=operator ;; *) role=viewer ;; esac
    code="$(status "$user" "$query")"
    if [ "$(rank "$role")" -ge "$(rank "$needed")" ]; then
      check "$user ($role) may run $query ($code)" \
        bash -c '[ "$1" = 200 ] && ! grep -q "class=.failed refused" "$2" && grep -q "</html>" "$2"' _ "$code" "$work/body"
    else
      refusals=$((refusals + 1))
      line="Refused: user $user has the role $role; the action &quot;$action&quot; needs the role $needed."
      check "$user ($role) refused $query ($code)" \
        bash -c '[ "$1" = 403 ] && grep -qF "$3" "$2" && [ "$(grep -c "Refused:" "$2")" = 1 ]' _ "$code" "$work/body" "$line"
    fi
  done
done <<'EOF2'
kv1=main|main|viewer
kv1=hp|hp|viewer
qryex=Search&patient_name=X|qryex|viewer
dbex=Browse&db_1=on|dbex|viewer
kv1=dcmhdr&kv2=d:\nothing.dcm|dcmhdr|viewer
kv1=queue|queue|viewer
qryexdata=View|qryexdata|operator
qryexdata=Send|qryexdata|operator
qrycddata=Export|qrycddata|operator
tc=Run|tcex|operator
kv1=queueretry&kv2=02_CJ_1|queueretry|operator
kv1=queuedelete&kv2=02_CJ_1|queuedelete|admin
kv1=confirm&kv2=stop|stop|admin
kv1=stop|stop|admin
kv1=idxgen2|idxgen2|admin
kv1=restore|restore|admin
kv1=audit|audit|admin
EOF2

# Without credentials nothing at all; the viewer's menu marks what it may not use.
check "no credentials: 401" [ "$(curl -s -o /dev/null -w '%{http_code}' "$base?kv1=main")" = 401 ]
status view1 "kv1=main" >/dev/null
check "viewer's menu: Stop servers unavailable" grep -q 'class="danger unavailable" aria-disabled="true" title="Needs the role admin">Stop servers' "$work/body"
check "viewer's menu: audit log unavailable" grep -q 'class="unavailable" aria-disabled="true" title="Needs the role admin">Audit log' "$work/body"
status view1 "qryex=Search" >/dev/null
check "viewer's result list: Send disabled" grep -q 'name="qryexdata" value="Send" class="secondary" disabled title="Needs the role operator"' "$work/body"
status oper1 "qryex=Search" >/dev/null
check "operator's result list: Send usable" bash -c 'grep -q "name=\"qryexdata\" value=\"Send\"" "$1" && ! grep -q " disabled title" "$1"' _ "$work/body"
status admin1 "kv1=main" >/dev/null
check "admin's menu: nothing unavailable" bash -c '! grep -q "unavailable\"" "$1"' _ "$work/body"

# Transfer jobs write their own records. The demo's receiver STORE1, started
# here on 127.0.0.1 (the demo's own start script) and slowed to a second per
# image, takes a Send of two series whose client leaves after one second.
log="$dest/drives/d/HalvornRoot/log/audit.log"
jobs="$dest/drives/d/HalvornRoot/work/jobs"
"$dest/bin/qxr$$r1" --aetitle STORE1 --sleep-during 1 --output-directory "$work/received" "$store1" \
  >"$work/receiver.log" 2>&1 &
receiver_pid=$!
mkdir -p "$work/received"
for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$store1") 2>/dev/null; then break; fi
  sleep 0.1
done
newest_job() { ls "$jobs" 2>/dev/null | sort | tail -n 1; }
wait_for_job_end() {  # wait_for_job_end <id>: the job's state word once it left "running"
  local word=""
  for _ in $(seq 1 900); do
    word="$(head -n 1 "$jobs/$1/state" 2>/dev/null || true)"
    [ -n "$word" ] && [ "$word" != running ] && break
    sleep 0.1
  done
  echo "$word"
}
# The records of one job, among those after line <after> of the log: its
# begin before its one outcome, both naming the user, the series and the
# target; the outcome 0.
job_records_check() {  # job_records_check <user> <outcome event> <target part> <after>
  python3 "$repo/tests/integration/audit_check.py" "$log" | python3 -c '
import sys
user, event, target, after = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
records = []
current = {"objects": []}
for line in sys.stdin.read().split("\n"):
    if not line:
        if len(current) > 1 and int(current["line"]) > after: records.append(current)
        current = {"objects": []}
        continue
    key, value = line.split("=", 1)
    if key == "object": current["objects"].append(value)
    else: current[key] = value
def series(r): return sorted(p for o in r["objects"] for p in o.split("|")[2].split(";") if p.startswith("SeriesInstanceUID:"))
outcomes = [i for i, r in enumerate(records) if r["event"] == event and r["user"] == user]
assert len(outcomes) == 1, f"{len(outcomes)} {event} records of {user}"
end = records[outcomes[0]]
begins = [r for r in records if r["event"] == "110102" and r["user"] == user]
assert len(begins) == 1 and records.index(begins[0]) < outcomes[0], "no single begin before the outcome"
assert end["outcome"] == "0", "outcome " + end["outcome"] + " " + end["description"]
assert len(series(end)) == 2 and len(set(series(end))) == 2, "series " + str(series(end))
assert series(begins[0]) == series(end), "begin and outcome name other series"
for r in (begins[0], end):
    assert any(target in o for o in r["objects"]), "no target " + target + " in " + str(r["objects"])
' "$1" "$2" "$3" "$4"
}

before="$(wc -l < "$log")"
set +e
curl -s --digest -u "oper1:$password" --max-time 1 -o "$work/send.html" "$base?qryexdata=Send&cb0=on&cb1=on&AET_selection=0"
curl_status=$?
set -e
send_job="$(newest_job)"
check "Send: the client left after one second (curl status $curl_status)" [ "$curl_status" = 28 ]
check "Send: its job still running when the client left" \
  bash -c '[ -n "$1" ] && [ "$(head -n 1 "$2/$1/state")" = running ]' _ "$send_job" "$jobs"
check "Send: the job began its record while running" grep -q 'csd-code="110102"' "$log"
check "Send: the job completed" [ "$(wait_for_job_end "$send_job")" = completed ]
check "Send: every image arrived" \
  bash -c '[ "$(ls "$1" | wc -l)" = "$(sed -n "s/^total=//p" "$2")" ]' _ "$work/received" "$jobs/$send_job/state"
check "Send: one begin, then one outcome 110104 of oper1 with both series and STORE1" \
  job_records_check oper1 110104 "Node ID|STORE1" "$before"
before="$(wc -l < "$log")"
status admin1 "qryexdata=Export&cb2=on&cb3=on&export_path=d:%5CExport%5Caudit" >/dev/null
check "Export: one begin, then one outcome 110106 of admin1 with both series and the directory" \
  job_records_check admin1 110106 'URI|d:\Export\audit' "$before"

# The audit log: a Security Alert per refusal, the chain intact, not served.
check "audit log written" [ -s "$log" ]
alerts="$(grep -c 'csd-code="110113"' "$log" || true)"
check "one Security Alert per refusal ($alerts of $refusals)" [ "$alerts" = "$refusals" ]
check "qxaudit verify: chain intact" "$build/qxaudit" verify "$log"
check "every record parses as an audit message" python3 "$repo/tests/integration/audit_check.py" "$log" >/dev/null
check "audit log not served" [ "$(curl -s -o /dev/null -w '%{http_code}' --digest -u "admin1:$password" "http://127.0.0.1:$port/QX/log/audit.log")" = 403 ]
status admin1 "kv1=audit&user=view1" >/dev/null
check "audit page: the viewer's refusals, newest first" grep -q '<td>view1</td>.*110113 Security Alert' "$work/body"

if [ "$failures" -gt 0 ]; then
  echo "roles: $failures checks failed"
  exit 1
fi
echo "roles: all checks passed"
