#!/bin/sh
# inside.sh: the package test's steps inside the throwaway Debian root (run
# there by tests/package/run.sh, as root, in a network namespace that has
# only the loopback interface). Installs the package, serves the demo
# gateway at /srv/demo with Apache and then lighttpd, both with login, walks
# the main flows with curl, upgrades, removes and purges the package and
# checks what each step leaves.
#
#   /qxtest/inside.sh   (the package at /qxtest/qxportal.deb, its upgrade at
#                        /qxtest/qxportal-upgrade.deb)
set -eu

t=/qxtest
failures=0
passes=0
pass() { echo "ok   $*"; passes=$((passes + 1)); }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
check() {  # check <description> <command...>
  what="$1"; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
step() { echo "--- $* ($(date +%s) s)"; }
has() { grep -q -- "$1" "$2"; }
absent() { ! grep -q -- "$1" "$2"; }

user=operator
password=correct-horse-battery
base=http://127.0.0.1
# A GET or POST of the console with the user; the page goes to $t/page, the
# headers to $t/headers, the status code to standard output.
get() { curl -s --max-time 120 --digest -u "$user:$password" -D $t/headers -o $t/page -w '%{http_code}' "$@"; }
anonymous() { curl -s --max-time 30 -D $t/headers -o $t/page -w '%{http_code}' "$@"; }
# (curl --digest writes the headers of the 401 first: the last answer counts.)
header() { grep -i "^$1:" $t/headers | tail -1 | cut -d: -f2- | sed -e 's/^ *//' -e 's/\r$//'; }

wait_port() {
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null --max-time 1 "$base:$1/"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Servers here listen on the loopback address only.
sed -i -e 's/^\(\s*\)Listen \([0-9]*\)$/\1Listen 127.0.0.1:\2/' /etc/apache2/ports.conf
sed -i -e 's/^server.port *=.*/server.port = 80\nserver.bind = "127.0.0.1"/' /etc/lighttpd/lighttpd.conf
# Nothing is started by package scripts in this root; the test starts what it needs.
printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
chmod 0755 /usr/sbin/policy-rc.d

step "install"
dpkg -i $t/qxportal.deb > $t/install.log 2>&1 || { cat $t/install.log; fail "dpkg -i"; exit 1; }
pass "package installed"
check "Apache site enabled" test -L /etc/apache2/conf-enabled/qxportal.conf
for m in cgid auth_digest headers; do check "Apache module $m enabled" test -L /etc/apache2/mods-enabled/$m.load; done
check "lighttpd site enabled" test -L /etc/lighttpd/conf-enabled/50-qxportal.conf
check "lighttpd rewrite enabled with the site" test -L /etc/lighttpd/conf-enabled/10-rewrite.conf
check "front program in the CGI folder" test -x /usr/lib/cgi-bin/qxportal/qxportal
check "full program private" test -x /usr/libexec/qxportal/qxportal-dicom
check "DICOM module" test -f /usr/lib/qxportal/libqxdicom.so
check "users file empty, not world-readable" sh -c '[ ! -s /etc/qxportal/users.digest ] && [ "$(stat -c %a:%G /etc/qxportal/users.digest)" = 640:www-data ]'
check "image caches writable by the web server" sh -c '[ "$(stat -c %U /var/cache/qxportal/QX)" = www-data ]'

# The demo gateway: drive letters in the configuration file, the log link,
# and the gateway's folders writable by the web server's user (it writes the
# series index, jobs and receiver logs there).
sed -i -e 's|^d: = .*|d: = /srv/demo/drives/d\ne: = /srv/demo/drives/e|' /etc/qxportal/qxportal.conf
ln -sfn /srv/demo/drives/d/HalvornRoot/log /var/lib/qxportal/log
chown -R www-data:www-data /srv/demo/drives/d /srv/demo/drives/e

# Receiver STORE1 of the demo's configuration, on 127.0.0.1 only: the
# destination of Send.
mkdir -p /srv/demo/drives/d/Incoming/STORE1
LD_PRELOAD=/srv/demo/libexec/libqxloopback.so storescp --aetitle STORE1 \
  --output-directory /srv/demo/drives/d/Incoming/STORE1 11112 > $t/storescp.log 2>&1 &
storescp_pid=$!

# Before any user exists: every request is refused, and the page says how
# to create a user.
without_user() {
  server="$1"
  page="$base/QX/qxportal.exe"
  check "$server: 401 without a user" [ "$(anonymous "$page?kv1=main")" = 401 ]
  check "$server: the 401 page says how to create a user" has "qxportal-passwd USER" $t/page
  check "$server: 401 also under /Quorin" [ "$(anonymous "$base/Quorin/qxportal.exe?kv1=main")" = 401 ]
  check "$server: a user of no file gets 401" [ "$(get "$page?kv1=main")" = 401 ]
}

# The flows of one server on port 80, with the user.
walk() {
  server="$1"
  page="$base/QX/qxportal.exe"
  check "$server: 401 without the user" [ "$(anonymous "$page?kv1=main")" = 401 ]
  check "$server: a wrong password gets 401" \
    [ "$(curl -s -o /dev/null -w '%{http_code}' --digest -u "$user:wrong-password" "$page?kv1=main")" = 401 ]
  check "$server: the program is not reachable under /cgi-bin" sh -c \
    '[ "$(curl -s -o /dev/null -w "%{http_code}" http://127.0.0.1/cgi-bin/qxportal/qxportal?kv1=main)" != 200 ]'

  check "$server: home page" [ "$(get "$page?kv1=hp")" = 200 ]
  check "$server: home page shows the receivers" has "STORE1" $t/page
  check "$server: page complete" has "</html>" $t/page
  check "$server: no-store" [ "$(header cache-control)" = no-store ]
  check "$server: nosniff" [ "$(header x-content-type-options)" = nosniff ]
  check "$server: no framing" [ "$(header x-frame-options)" = DENY ]
  check "$server: referrer policy" [ "$(header referrer-policy)" = same-origin ]
  check "$server: content security policy" sh -c "grep -qi '^content-security-policy: default-src' $t/headers"
  check "$server: the same under /Quorin" [ "$(get "$base/Quorin/qxportal.exe?kv1=main")" = 200 ]

  check "$server: query" [ "$(get --data 'patient_name=M%C3%9CLLER&study_description=&series_description=&study_id=&studate_min=2024-01-01&studate_max=2024-12-31&series_number=&fs=1&qryex=Search' "$page?kv1=query")" = 200 ]
  check "$server: query finds MÜLLER^ANNA" has "MÜLLER^ANNA" $t/page
  cp $t/page $t/query-$server.html
  first="$(grep -o 'name="cb[0-9]*"' $t/page | head -1 | sed -e 's/name="//' -e 's/"//')"
  token="$(grep -o 'name="token" value="[0-9a-f]*"' $t/page | head -1 | sed -e 's/.*value="//' -e 's/"//')"
  check "$server: a row to tick in the result" [ -n "$first" ]
  results="$base/Quorin/qxportal.exe"

  check "$server: View" [ "$(get --data "$first=on&AET_selection=0&export_path=d%3A%5CExport&token=$token&qryexdata=View" "$results")" = 200 ]
  cp $t/page $t/view-$server.html
  check "$server: View loaded the series" has "Series load completed" $t/page
  picture="$(grep -o 'src=ImageCache/[^ >]*\.png' $t/page | head -1 | sed 's/^src=//')"
  check "$server: View shows a picture" [ -n "$picture" ]
  check "$server: the picture is served" [ "$(get "$base/Quorin/$picture")" = 200 ]
  check "$server: as PNG" [ "$(header content-type)" = image/png ]
  check "$server: the picture needs the user too" [ "$(anonymous "$base/Quorin/$picture")" = 401 ]

  rm -f /srv/demo/drives/d/Incoming/STORE1/*
  check "$server: Send" [ "$(get --data "$first=on&AET_selection=0&export_path=d%3A%5CExport&token=$token&qryexdata=Send" "$results")" = 200 ]
  cp $t/page $t/send-$server.html
  check "$server: Send completed" has "Series send completed" $t/page
  check "$server: the receiver has the images" [ "$(ls /srv/demo/drives/d/Incoming/STORE1 | wc -l)" -gt 0 ]

  check "$server: database tree" [ "$(get --data 'db_1=on&dbex=Browse' "$page")" = 200 ]
  cp $t/page $t/tree-$server.html
  check "$server: the tree links its series" has "kv1=dbim" $t/page

  check "$server: log listing" [ "$(get "$base/QX/log/")" = 200 ]
  check "$server: the listing shows a receiver log" has "STORE1.log" $t/page
  check "$server: another host name is refused" [ "$(get -H 'Host: evil.example' "$page?kv1=main")" = 403 ]
  check "$server: a shared object is never served" [ "$(get "$base/QX/libqxdicom.so")" = 403 ]
  check "$server: a body over 64 MB is refused" \
    [ "$(get -H 'Content-Length: 70000000' -H 'Expect:' --data-binary x "$page")" = 413 ]
}

# /QX/metrics: answered without the console's login to this machine, to
# the scrapers of QX_METRICS_SCRAPERS and (over HTTPS) to users of the
# metrics users file with HTTP Basic; refused to every other address. The
# namespace's loopback interface also holds 192.0.2.7 (tests/package/run.sh):
# a request sent from there comes from an address that is not loopback.
remote=192.0.2.7
scrape() { anonymous -H 'X-Prometheus-Scrape-Timeout-Seconds: 5' "$@"; }
set_setting() {  # set_setting NAME VALUE: in place of its commented default
  sed -i -e "s|^#\?$1 =.*|$1 = $2|" /etc/qxportal/qxportal.conf
  has "^$1 = $2\$" /etc/qxportal/qxportal.conf
}
metrics() {
  server="$1"
  cp /etc/qxportal/qxportal.conf $t/before-metrics.conf
  check "$server: metrics from loopback without the login" [ "$(scrape "$base/QX/metrics")" = 200 ]
  check "$server: metrics in the text format 0.0.4" \
    [ "$(header content-type)" = "text/plain; version=0.0.4; charset=utf-8" ]
  check "$server: metrics hold qxportal_build_info" has "^qxportal_build_info{" $t/page
  check "$server: metrics hold the demo's partners" has '^qxportal_partner_up{' $t/page
  check "$server: metrics are not kept by caches" [ "$(header cache-control)" = no-store ]
  check "$server: the action itself without the login" \
    [ "$(scrape "$base/QX/qxportal.exe?kv1=metrics")" = 200 ]
  check "$server: the login stays for the console's pages" [ "$(anonymous "$base/QX/qxportal.exe?kv1=hp")" = 401 ]
  check "$server: the login stays for other actions beside metrics" \
    [ "$(anonymous "$base/QX/qxportal.exe?kv1=metrics&kv1=hp")" = 401 ]
  check "$server: the login stays below /QX/metrics/" [ "$(anonymous "$base/QX/metrics/x")" = 401 ]
  check "$server: a request comes from $remote" curl -s -o /dev/null --interface $remote "$base/"
  check "$server: metrics refused to an address not listed" [ "$(scrape --interface $remote "$base/QX/metrics")" = 403 ]
  check "$server: the refusal names QX_METRICS_SCRAPERS" has "QX_METRICS_SCRAPERS" $t/page
  check "$server: a list without the address" set_setting QX_METRICS_SCRAPERS "198.51.100.0/24 2001:db8::/48"
  check "$server: metrics refused to an address not in the list" \
    [ "$(scrape --interface $remote "$base/QX/metrics")" = 403 ]
  check "$server: the address listed" set_setting QX_METRICS_SCRAPERS "198.51.100.0/24, $remote"
  check "$server: metrics answer a listed scraper" [ "$(scrape --interface $remote "$base/QX/metrics")" = 200 ]
  check "$server: ... with the metrics" has "^qxportal_build_info{" $t/page
  check "$server: a listed scraper still needs the login for the console" \
    [ "$(anonymous --interface $remote "$base/QX/qxportal.exe?kv1=hp")" = 401 ]
  cp $t/before-metrics.conf /etc/qxportal/qxportal.conf
}

# Apache over HTTPS (a site of this test on 127.0.0.1:443 with the
# certificate tests/package/run.sh made): the metrics' HTTP Basic users.
# (lighttpd's HTTPS module is another package, not in this root.)
metrics_basic() {
  https=https://127.0.0.1
  cp /etc/qxportal/qxportal.conf $t/before-metrics.conf
  check "apache: metrics user added" htpasswd -bB /etc/qxportal/metrics.htpasswd prometheus scrape-secret
  check "apache: metrics users file named" set_setting QX_METRICS_USERS_FILE /etc/qxportal/metrics.htpasswd
  check "apache: https metrics from loopback" [ "$(scrape -k "$https/QX/metrics")" = 200 ]
  check "apache: https metrics, another address, the metrics user" \
    [ "$(scrape -k -u prometheus:scrape-secret --interface $remote "$https/QX/metrics")" = 200 ]
  check "apache: ... with the metrics" has "^qxportal_build_info{" $t/page
  check "apache: https metrics, another address, a wrong password" \
    [ "$(scrape -k -u prometheus:wrong --interface $remote "$https/QX/metrics")" = 401 ]
  check "apache: https metrics, another address, no user: 401" \
    [ "$(scrape -k --interface $remote "$https/QX/metrics")" = 401 ]
  check "apache: ... with a Basic challenge" sh -c "grep -qi '^www-authenticate: basic' $t/headers"
  check "apache: the console's user is no metrics user" \
    [ "$(scrape -k -u "$user:$password" --interface $remote "$https/QX/metrics")" = 401 ]
  check "apache: the metrics user is no console user" \
    [ "$(anonymous -k -u prometheus:scrape-secret --interface $remote "$https/QX/qxportal.exe?kv1=hp")" = 401 ]
  check "apache: the metrics user over plain HTTP: 403" \
    [ "$(scrape -u prometheus:scrape-secret --interface $remote "$base/QX/metrics")" = 403 ]
  cp $t/before-metrics.conf /etc/qxportal/qxportal.conf
}

step "Apache"
check "Apache module rewrite enabled" test -L /etc/apache2/mods-enabled/rewrite.load
check "Apache module auth_basic enabled" test -L /etc/apache2/mods-enabled/auth_basic.load
check "metrics users file empty, not world-readable" \
  sh -c '[ ! -s /etc/qxportal/metrics.htpasswd ] && [ "$(stat -c %a:%G /etc/qxportal/metrics.htpasswd)" = 640:www-data ]'
a2enmod ssl > /dev/null
cat > /etc/apache2/sites-available/qxtest-https.conf <<EOF
<VirtualHost 127.0.0.1:443>
    SSLEngine on
    SSLCertificateFile $t/cert.pem
    SSLCertificateKeyFile $t/key.pem
</VirtualHost>
EOF
a2ensite qxtest-https > /dev/null
apache2ctl configtest > $t/apache-configtest.log 2>&1 || { cat $t/apache-configtest.log; fail "apache2 configuration"; }
apache2ctl start
wait_port 80 || fail "Apache did not start"
without_user apache
echo "$password" | qxportal-passwd "$user"
check "apache: qxportal-passwd wrote a user" has "^$user:qxportal:" /etc/qxportal/users.digest
walk apache
metrics apache
metrics_basic
apache2ctl stop
for _ in $(seq 1 50); do [ -e /run/apache2/apache2.pid ] || break; sleep 0.1; done
a2dissite qxtest-https > /dev/null
a2dismod ssl > /dev/null

step "lighttpd"
# With Debian's CGI folder /cgi-bin/ served too, as an operator may have it.
lighty-enable-mod cgi > /dev/null
lighttpd -tt -f /etc/lighttpd/lighttpd.conf || fail "lighttpd configuration"
lighttpd -f /etc/lighttpd/lighttpd.conf
wait_port 80 || fail "lighttpd did not start"
qxportal-passwd --delete "$user"
check "lighttpd: qxportal-passwd --delete left no user" test ! -s /etc/qxportal/users.digest
without_user lighttpd
echo "$password" | qxportal-passwd "$user"
walk lighttpd
metrics lighttpd
check "lighttpd: a user of no file gets 401" [ "$(curl -s -o /dev/null -w '%{http_code}' --digest -u nobody:nothing-at-all "$base/QX/qxportal.exe?kv1=main")" = 401 ]
cp /etc/qxportal/qxportal.conf $t/good.conf
echo "this line is wrong" >> /etc/qxportal/qxportal.conf
lines="$(wc -l < /etc/qxportal/qxportal.conf)"
check "a malformed configuration file gets 500" [ "$(get "$base/QX/qxportal.exe?kv1=main")" = 500 ]
check "its page names the file and the line" has "/etc/qxportal/qxportal.conf, line $lines:" $t/page
cp $t/good.conf /etc/qxportal/qxportal.conf
kill "$(cat /run/lighttpd.pid)"

step "upgrade"
cp /etc/qxportal/qxportal.conf $t/changed.conf
dpkg -i $t/qxportal-upgrade.deb > $t/upgrade.log 2>&1 || { cat $t/upgrade.log; fail "upgrade"; }
check "upgrade keeps the changed configuration file" cmp -s $t/changed.conf /etc/qxportal/qxportal.conf
check "upgrade keeps the users" has "^$user:qxportal:" /etc/qxportal/users.digest
check "upgrade keeps the Apache site" test -L /etc/apache2/conf-enabled/qxportal.conf

step "remove"
dpkg -L qxportal > $t/files
apt-get remove -y qxportal > $t/remove.log 2>&1 || { cat $t/remove.log; fail "apt remove"; }
check "remove disables the Apache site" test ! -e /etc/apache2/conf-enabled/qxportal.conf
check "remove disables the lighttpd site" test ! -e /etc/lighttpd/conf-enabled/50-qxportal.conf
check "remove keeps the configuration" cmp -s $t/changed.conf /etc/qxportal/qxportal.conf
check "remove keeps the users" test -s /etc/qxportal/users.digest
check "Apache still starts" apache2ctl configtest

step "purge"
apt-get purge -y qxportal > $t/purge.log 2>&1 || { cat $t/purge.log; fail "apt purge"; }
left=""
while IFS= read -r path; do
  case "$path" in /.|/etc|/usr|/usr/*bin|/usr/lib|/usr/libexec|/usr/share|/usr/share/doc|/var|/var/cache|/var/lib|/etc/apache2|/etc/apache2/conf-available|/etc/lighttpd|/etc/lighttpd/conf-available|/usr/lib/cgi-bin) continue;; esac
  # A directory that another package holds too stays.
  if [ -d "$path" ] && [ ! -L "$path" ] && dpkg -S "$path" >/dev/null 2>&1; then continue; fi
  if [ -e "$path" ] || [ -L "$path" ]; then left="$left $path"; fi
done < $t/files
for path in /etc/qxportal /var/cache/qxportal /var/lib/qxportal /etc/apache2/conf-enabled/qxportal.conf \
            /etc/lighttpd/conf-enabled/50-qxportal.conf; do
  if [ -e "$path" ] || [ -L "$path" ]; then left="$left $path"; fi
done
left="$left $(find /var/lib/apache2 /var/lib/dpkg/info -name '*qxportal*' 2>/dev/null | tr '\n' ' ')"
check "purge leaves nothing of the package:${left}" [ -z "$(echo "$left" | tr -d ' ')" ]
check "dpkg no longer knows the package" sh -c '! dpkg -s qxportal >/dev/null 2>&1'

kill "$storescp_pid" 2>/dev/null || true
echo "package: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
