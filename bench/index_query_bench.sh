#!/bin/sh
# Index query and index generation benchmarks (run by hand).
#   bench/index_query_bench.sh BUILD_DIR [WORK_DIR]
# Writes a 1,000,000-record series index (768 MB) with qxindexgen and a
# 20,000-image, 2,000-series archive of two locations with qxgen into
# WORK_DIR (default /tmp/qxbench-work; reused when present), then runs
# index_query_bench in both modes.
set -eu
build=${1:?usage: $0 BUILD_DIR [WORK_DIR]}
work=${2:-/tmp/qxbench-work}
mkdir -p "$work/fdb"
if [ ! -f "$work/fdb/dblocations.dat" ]; then
  "$build/qxindexgen" --out "$work/fdb/dblocations.dat" --records 1000000 --locations 4 --seed 1
fi
"$build/bench/index_query_bench" --fdb "$work/fdb" --name smith --runs 5
# The same query on an installation that lists a location of a million
# series (laid out by scale_bench), warm and, when this runs as root, cold.
scale="$work/scale/L${BENCH_SCALE_SERIES:-1000000}"
if [ -f "$scale/.complete" ] && [ -f "$scale/.qxportal-index.sqlite" ]; then
  "$build/bench/index_query_bench" --fdb "$work/fdb" --name smith --runs 5 --listed "$scale"
  if [ -w /proc/sys/vm/drop_caches ]; then
    "$build/bench/index_query_bench" --fdb "$work/fdb" --name smith --runs 3 --listed "$scale" --cold
  else
    echo "index query, cold: not measured (the page cache can only be dropped by root)"
  fi
  # The same with the new-image watcher running over the installation: left
  # out, with a line saying why, when fs.inotify.max_user_watches is below
  # the location's 1,110,001 directories (raise it by hand, see README).
  "$build/bench/index_query_bench" --fdb "$work/fdb" --name smith --runs 5 --listed "$scale" --watched
  if [ -w /proc/sys/vm/drop_caches ]; then
    "$build/bench/index_query_bench" --fdb "$work/fdb" --name smith --runs 3 --listed "$scale" --cold --watched
  fi
  # Cold with only the files the page and its floor read dropped (steadier
  # on a virtual machine than the whole drop; no root needed).
  "$build/bench/index_query_bench" --fdb "$work/fdb" --name smith --runs 9 --cold-files
  "$build/bench/index_query_bench" --fdb "$work/fdb" --name smith --runs 9 --listed "$scale" --cold-files --watched
fi

# 2 locations x 50 patients x 2 studies x 10 series x 10 images.
for loc in A B; do
  if [ ! -d "$work/archive/$loc" ]; then
    seed=1; [ "$loc" = B ] && seed=2
    "$build/qxgen" --out "$work/archive/$loc" --patients 50 --studies 2 --series 10 --images 10 \
      --seed $seed --rows 16 --cols 16 >/dev/null
  fi
done
"$build/bench/index_query_bench" --idxgen --locations "$work/archive/A,$work/archive/B" --runs 5
