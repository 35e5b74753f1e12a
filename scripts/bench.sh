#!/usr/bin/env bash
# Runs every benchmark of bench/ against a build (make bench). Each prints
# its figures side by side with the program it is compared with; see the
# README's Performance table for the targets. Takes several minutes and a
# few GB of scratch space in $TMPDIR (default /tmp).
#   scripts/bench.sh [build-dir]
# BENCH_ONLY="hp export" runs only the named ones.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
only=" ${BENCH_ONLY:-multipart hp dicomdb index_query export send filemap live_checks} "
work="${TMPDIR:-/tmp}/qxbench-work"

run() {
  local name="$1"
  shift
  [[ "$only" == *" $name "* ]] || return 0
  echo "== $name: $*"
  "$@"
  echo
}

run multipart "$build/bench/multipart_bench" 5 100
run hp "$build/bench/hp_bench" 300
run dicomdb "$build/bench/dicomdb_bench" --images 20000 --work "$work/dicomdb" --runs 3
run index_query "$here/bench/index_query_bench.sh" "$build" "$work"
run export "$build/bench/export_bench" 500 64 7
run send "$build/bench/send_bench" 500 3
run filemap "$build/bench/filemap_bench" --mb 768 --runs 5
run live_checks "$build/bench/live_checks_bench" 3
