#!/usr/bin/env bash
# Runs every fuzz target for a bounded time over its seed corpus.
#   fuzz/run.sh <fuzz-build-dir> [seconds-per-target] [target...]
# FUZZ_SECONDS gives the time when the second argument is absent (default 60).
# New inputs go to <build>/fuzz-work/<target>/ (the seeds in fuzz/corpus stay
# as committed); a crash leaves its input in <build>/fuzz-artifacts/ and makes
# the script fail. Inputs kept in fuzz/corpus/<target>/ that once crashed run
# first, as regression cases.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: fuzz/run.sh <fuzz-build-dir> [seconds] [target...]}" && pwd)"
seconds="${2:-${FUZZ_SECONDS:-60}}"
shift $(( $# >= 2 ? 2 : $# ))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_urlencoded fuzz_formstring fuzz_multipart fuzz_config fuzz_template fuzz_dicom_header
           fuzz_echo_answers fuzz_dicom_prescan fuzz_echo_session)
fi

# Inputs bigger than a few KB only slow the search for these readers.
declare -A maxlen=([fuzz_urlencoded]=4096 [fuzz_formstring]=4096 [fuzz_multipart]=8192
                   [fuzz_config]=4096 [fuzz_template]=4096 [fuzz_dicom_header]=16384
                   [fuzz_echo_answers]=4096 [fuzz_dicom_prescan]=65536 [fuzz_echo_session]=8192)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$here/lsan.supp}"
# Scratch files of the targets: on /dev/shm when there is one (each input
# is written to a file), removed at the end.
scratch_base=/dev/shm
[ -w "$scratch_base" ] || scratch_base="${TMPDIR:-/tmp}"
scratch="$(mktemp -d "$scratch_base/qxfuzz-run-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
export QX_FUZZ_SCRATCH="$scratch" TMPDIR="$scratch"

failed=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/$t"
  [ -x "$bin" ] || { echo "fuzz: $bin missing (build with: make fuzz)"; failed+=("$t"); continue; }
  work="$build/fuzz-work/$t"
  art="$build/fuzz-artifacts"
  mkdir -p "$work" "$art"
  echo "== $t: ${seconds}s"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${maxlen[$t]:-4096}" \
         -print_final_stats=1 -artifact_prefix="$art/$t-" "$work" "$here/corpus/$t" \
         >"$build/fuzz-$t.log" 2>&1
  rc=$?
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/fuzz-$t.log" | tr '\n' ' '; echo
  if [ $rc -ne 0 ]; then
    echo "fuzz: $t FAILED (exit $rc); log: $build/fuzz-$t.log"
    grep -m5 -E 'ERROR|SUMMARY|Test unit written' "$build/fuzz-$t.log"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failures in: ${failed[*]}"
  exit 1
fi
echo "fuzz: all targets ran ${seconds}s without a finding"
