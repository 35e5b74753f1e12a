#!/usr/bin/env bash
# make-password-file.sh: adds a user to the console's password file, or
# changes the user's password, for lighttpd's login (htdigest format).
#
#   scripts/make-password-file.sh <password file> <user> [realm]
#
# The password is read from standard input (asked for twice, without echo,
# when that is a terminal), never from the command line, where every user of
# the machine could read it. The realm must be the installation's
# (QX_DEMO_REALM, default qxportal). The file is written under a new name
# beside it and renamed into place, readable by its owner only.
set -euo pipefail

die() { echo "make-password-file: $*" >&2; exit 1; }

[ $# -ge 2 ] && [ $# -le 3 ] || { echo "usage: $0 <password file> <user> [realm]" >&2; exit 2; }
file="$1" user="$2" realm="${3:-qxportal}"
[[ "$user" =~ ^[A-Za-z0-9._@-]{1,64}$ ]] || die "the user name may hold letters, digits and . _ @ - only"
[[ "$realm" =~ ^[A-Za-z0-9._\ -]{1,64}$ ]] || die "the realm may hold letters, digits, blanks and . _ - only"

if [ -t 0 ]; then
  read -r -s -p "Password for $user: " password; echo >&2
  read -r -s -p "Again: " again; echo >&2
  [ "$password" = "$again" ] || die "the two passwords differ"
else
  IFS= read -r password || [ -n "$password" ] || die "no password on standard input"
fi
[ ${#password} -ge 8 ] || die "the password needs at least 8 characters"

# printf is the shell's own: the password never appears in a process list.
hash="$(printf '%s:%s:%s' "$user" "$realm" "$password" | md5sum | cut -d' ' -f1)"
unset password again

dir="$(dirname "$file")"
[ -d "$dir" ] && [ -w "$dir" ] || die "the directory $dir must exist and be writable"
umask 077
temp="$(mktemp "$dir/.$(basename "$file").XXXXXX")"
trap 'rm -f "$temp"' EXIT
if [ -f "$file" ]; then
  # Every other user's line stays as it was.
  awk -F: -v u="$user" -v r="$realm" '!($1 == u && $2 == r)' "$file" > "$temp"
fi
printf '%s:%s:%s\n' "$user" "$realm" "$hash" >> "$temp"
mv -f "$temp" "$file"
trap - EXIT
echo "make-password-file: $user ($realm) written to $file" >&2
