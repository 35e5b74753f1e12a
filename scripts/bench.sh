#!/usr/bin/env bash
# Runs every benchmark of bench/ against a build (make bench). Each prints
# its figures side by side with the floor it is compared with, measured in
# the same run; the rows of the summary (lines "TABLE|...") are gathered and
# printed as one table at the end. Takes several minutes (the first run
# longer: it generates 200,000 images and a cache of 200,000 pictures, kept
# for later runs) and a few GB of scratch space in $TMPDIR (default /tmp).
#   scripts/bench.sh [build-dir]
# BENCH_ONLY="hp export" runs only the named ones.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
only=" ${BENCH_ONLY:-multipart hp dicomdb dicomdb_fresh scale scale_pages index_query idxgen image_cache export send filemap live_checks header_view header_pixels location_watch metrics} "
work="${TMPDIR:-/tmp}/qxbench-work"
rows="$(mktemp)"
trap 'rm -f "$rows"' EXIT

run() {
  local name="$1"
  shift
  [[ "$only" == *" $name "* ]] || return 0
  echo "== $name: $*"
  "$@" | tee -a "$rows" | grep -v '^TABLE|' || true
  echo
}

run multipart "$build/bench/multipart_bench" 5 100
# Pairs of page and floor only: a third program run between them (e.g. the
# full program, `hp_bench 300 build/qxportal-dicom`) changes both.
run hp "$build/bench/hp_bench" 300
run dicomdb "$build/bench/dicomdb_bench" --images 20000 --work "$work/dicomdb" --runs 3
run dicomdb_fresh "$build/bench/dicomdb_fresh_bench" --images 20000 --work "$work/dicomdb_fresh" --runs 21
# A location of 1,000,000 series (qxgen --fast, about 8.5 GB of disk in
# $work/scale, kept for later runs): its first index build and idxgen over
# it, time and peak memory. The index query below then also runs on an
# installation listing it, warm and cold.
run scale "$build/bench/scale_bench" --work "$work/scale" --series "${BENCH_SCALE_SERIES:-1000000}" --runs 1
# One location opened for one thing (a one-series View, one patient's tree,
# the image view, the header view) on the 1,000,000-series location against
# a 1,000-series one, warm and cold; then the same with the new-image
# watcher running (left out when fs.inotify.max_user_watches is too low).
run scale_pages "$build/bench/scale_pages_bench" --work "$work/scale" --series "${BENCH_SCALE_SERIES:-1000000}" \
  --small 1000 --runs 5 --cold-runs 3
run scale_pages "$build/bench/scale_pages_bench" --work "$work/scale" --series "${BENCH_SCALE_SERIES:-1000000}" \
  --small 1000 --runs 5 --cold-runs 3 --watched
run index_query "$here/bench/index_query_bench.sh" "$build" "$work"
# The empty query form on an installation that lists that location, with
# the series index idxgen builds over it.
scale_location="$work/scale/L${BENCH_SCALE_SERIES:-1000000}"
if [ -f "$scale_location/.complete" ]; then
  BENCH_LISTED="$scale_location" run hp "$build/bench/hp_bench" 300
fi
run idxgen "$build/bench/idxgen_bench" --work "$work/idxgen" --runs 3
run image_cache "$build/bench/image_cache_bench" --work "$work/image_cache" --runs 5
run export "$build/bench/export_bench" 500 64 7
run send "$build/bench/send_bench" 500 3
run filemap "$build/bench/filemap_bench" --mb 768 --runs 5
run live_checks "$build/bench/live_checks_bench" 3
run header_view "$build/bench/header_view_bench" --work "$work/header_view" --runs 3
run header_pixels "$build/bench/header_pixels_bench" --runs 21
# The new-image watcher against a stat of the same directories, 150,000
# empty series directories (about 0.6 GB of disk in $work; within this
# machine's fs.inotify.max_user_watches of 192,530); the idle cost over
# 10 minutes as the goal asks (BENCH_WATCH_IDLE_SECONDS to shorten it).
run location_watch "$build/bench/location_watch_bench" --series "${BENCH_WATCH_SERIES:-150000}" \
  --work "$work/location_watch" --idle-seconds "${BENCH_WATCH_IDLE_SECONDS:-600}"
# The same over the 1,000,000-series location of scale_bench (1,110,001
# directories: its watcher rows need fs.inotify.max_user_watches raised).
scale_location="$work/scale/L${BENCH_SCALE_SERIES:-1000000}"
if [[ -f "$scale_location/.qxportal-index.sqlite" ]]; then
  run location_watch "$build/bench/location_watch_bench" --location "$scale_location" \
    --work "$work/location_watch_scale" --idle-seconds "${BENCH_WATCH_IDLE_SECONDS:-600}"
fi
run metrics "$build/bench/metrics_bench" 3

echo "== summary ($(nproc) cores, $(uname -sr), load $(cut -d' ' -f1-3 /proc/loadavg))"
echo "| work | ours | floor | ratio | goal |"
echo "|---|---|---|---|---|"
grep '^TABLE|' "$rows" | sed -e 's/^TABLE//' -e 's/$/|/' || true
