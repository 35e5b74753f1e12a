#!/bin/sh
# CheckSCP.bat: stand-in for the installation's partner check on this host.
#   CheckSCP.bat <called AE title> <host> <port> <log file>
# Sends one C-ECHO and writes "0" (the partner answers) or "1" (it does not,
# or the arguments are incomplete) as the first line of the log file, which
# is always the last argument (the console gives each check a log of its own
# there, so parallel checks never share one).
# When the partner does not answer, a second line starting with "why: "
# gives the checker's error lines joined into one (e.g. "Association Request
# Failed: Connection refused", "no answer within 5 s (association)",
# "Association Rejected: ...").
#
# The checker: qxecho, the console's own small C-ECHO client, which starts
# in a fraction of the time echoscu needs to load its libraries (a home page
# checks every partner at once). It is the program named by QX_ECHO, else
# qxecho beside this script, else qxecho on PATH; without any, DCMTK's
# echoscu. Both take the same options and print "E: ..." error lines. The
# partner is down when the checker fails or prints "Echo Failed",
# "Association Rejected", "Peer aborted" or "Association Aborted".

if [ $# -lt 1 ]; then
  exit 2
fi
for arg in "$@"; do log="$arg"; done

if [ $# -lt 4 ]; then
  printf '1\nwhy: incomplete check arguments (AE title, host and port are needed)\n' > "$log"
  exit 1
fi

if [ -n "${QX_ECHO:-}" ] && [ -f "$QX_ECHO" ] && [ -x "$QX_ECHO" ]; then
  checker="$QX_ECHO"
elif [ -f "${0%/*}/qxecho" ] && [ -x "${0%/*}/qxecho" ]; then
  checker="${0%/*}/qxecho"
elif command -v qxecho >/dev/null 2>&1; then
  checker=qxecho
else
  checker=echoscu
fi

output=$("$checker" -aet QXPORTAL -aec "$1" -to 5 -ta 5 -td 5 "$2" "$3" 2>&1)
status=$?
# echoscu ends with status 0 after some failures it reports (a partner that
# aborts the association, an echo answered with an error): what it prints
# counts as much as how it ends.
if [ "$status" -eq 0 ] && ! printf '%s\n' "$output" | grep -q -i -e 'Echo Failed' -e 'Association Rejected' \
    -e 'Peer aborted' -e 'Association Aborted'; then
  echo 0 > "$log"
else
  # The checker's error and fatal lines ("E: ...", "F: ..."), without their
  # prefix, on one line of at most 300 characters.
  reason=$(printf '%s\n' "$output" | sed -n 's/^[EF]: *//p' | tr '\n' ' ' | sed 's/ *$//' | cut -c1-300)
  # Failures echoscu reports on other lines (its "I:" or "W:" ones) give
  # their own words.
  [ -n "$reason" ] || reason=$(printf '%s\n' "$output" | grep -i -e 'Echo Failed' -e 'Association Rejected' \
    -e 'Peer aborted' -e 'Association Aborted' | sed 's/^[A-Z]: *//' | tr '\n' ' ' | sed 's/ *$//' | cut -c1-300)
  [ -n "$reason" ] || reason="${checker##*/} ended without an error line"
  printf '1\nwhy: %s\n' "$reason" > "$log"
fi
exit 0
