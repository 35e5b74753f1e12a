#!/usr/bin/env bash
# Installs the Debian packages qxportal needs to build, test and run its demo.
# Idempotent: installs only what is missing and runs apt-get update only then.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libdcmtk-dev dcmtk
  zlib1g-dev
  libace-dev
  libsqlite3-dev sqlite3
  libgtest-dev googletest libbenchmark-dev
  lighttpd lighttpd-mod-openssl openssl
  chromium chromium-driver
  python3 python3-pydicom
  clang libclang-rt-14-dev
  wrk
  # JPEG 2000 pictures: gdcmconv decodes them for dcm2pnm (and encodes the tests' fixtures).
  libgdcm-tools
  debhelper lintian mmdebstrap iproute2
  prometheus
)

# Node.js (for the browser tests) often comes from elsewhere; take Debian's only when none is there.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# lighttpd's package starts a system server on port 80; the project runs its own.
if command -v service >/dev/null 2>&1; then $SUDO service lighttpd stop >/dev/null 2>&1 || true; fi
# So does prometheus's (on 9090); the metrics test starts its own on a free port.
if command -v service >/dev/null 2>&1; then $SUDO service prometheus stop >/dev/null 2>&1 || true; fi
