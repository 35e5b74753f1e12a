#!/bin/sh
# write-sites.sh: the Apache and lighttpd sites of an installation, with the
# installation's prefix and the Content-Security-Policy of its template and
# login page (the hashes of their inline blocks).
#
#   install/package/write-sites.sh <source dir> <output dir> <prefix>
set -eu
src="$1" out="$2" prefix="$3"
mkdir -p "$out"
csp="$("$src/scripts/content-security-policy.py" "$src/install/gateway/conf/doc_templates_qx.conf" \
       "$src/install/web/index.html" "$src/install/package/login-needed.html")"
value() { printf '%s' "$1" | sed -e 's/[\\&|]/\\&/g'; }
for site in apache2-qxportal.conf lighttpd-50-qxportal.conf; do
  sed -e "s|@PREFIX@|$(value "$prefix")|g" -e "s|@CSP@|$(value "$csp")|g" \
      "$src/install/package/$site.in" > "$out/$site.new"
  mv -f "$out/$site.new" "$out/$site"
done
