#!/bin/sh
# export_bench.sh: builds and runs the export benchmark (a 500-image series
# exported by one request, against cp of the same files).
# usage: bench/export_bench.sh [build-dir] [images] [rows] [rounds]
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
cmake -S "$here" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j2 --target export_bench qxportal qxdicom qxgen
"$build/bench/export_bench" "${2:-500}" "${3:-64}" "${4:-7}"
