#!/bin/sh
# CheckSCP.bat: stand-in for the installation's partner check on this host.
#   CheckSCP.bat <called AE title> <host> <port> <log file>
# Sends one C-ECHO with DCMTK's echoscu and writes "0" (the partner answers)
# or "1" (it does not, or the arguments are incomplete) as the first line of
# the log file, which is always the last argument (the console gives each
# check a log of its own there, so parallel checks never share one).
# When the partner does not answer, a second line starting with "why: "
# gives echoscu's error lines joined into one (e.g. "Connection refused",
# "DUL network read timeout", "Association Rejected ...").

if [ $# -lt 1 ]; then
  exit 2
fi
for arg in "$@"; do log="$arg"; done

if [ $# -lt 4 ]; then
  printf '1\nwhy: incomplete check arguments (AE title, host and port are needed)\n' > "$log"
  exit 1
fi

if output=$(echoscu -aet QXPORTAL -aec "$1" -to 5 -ta 5 -td 5 "$2" "$3" 2>&1); then
  echo 0 > "$log"
else
  # echoscu's error and fatal lines ("E: ...", "F: ..."), without their
  # prefix, on one line of at most 300 characters.
  reason=$(printf '%s\n' "$output" | sed -n 's/^[EF]: *//p' | tr '\n' ' ' | sed 's/ *$//' | cut -c1-300)
  [ -n "$reason" ] || reason="echoscu ended without an error line"
  printf '1\nwhy: %s\n' "$reason" > "$log"
fi
exit 0
