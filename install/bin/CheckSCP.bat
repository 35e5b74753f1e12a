#!/bin/sh
# CheckSCP.bat: stand-in for the installation's partner check on this host.
#   CheckSCP.bat <called AE title> <host> <port> <log file>
# Sends one C-ECHO with DCMTK's echoscu and writes "0" (the partner answers)
# or "1" (it does not, or the arguments are incomplete) as the first line of
# the log file, which is always the last argument (the console gives each
# check a log of its own there, so parallel checks never share one).

if [ $# -lt 1 ]; then
  exit 2
fi
for arg in "$@"; do log="$arg"; done

if [ $# -lt 4 ]; then
  echo 1 > "$log"
  exit 1
fi

if echoscu -aet QXPORTAL -aec "$1" -to 5 -ta 5 -td 5 "$2" "$3" >/dev/null 2>&1; then
  echo 0 > "$log"
else
  echo 1 > "$log"
fi
exit 0
