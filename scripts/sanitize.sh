#!/usr/bin/env bash
# Sanitizer runs, by hand (not in CI: they take too long).
#
#   scripts/sanitize.sh [asan|tsan|all]        (default: all)
#
# asan: configures build-asan with -DDRIVER_ASAN=ON (AddressSanitizer + UndefinedBehaviorSanitizer
#   + LeakSanitizer), builds everything and runs the unit, integration and e2e suites against the
#   servers of scripts/test-env.sh. Any report is fatal (halt_on_error) and fails its test; the
#   service and simulators the e2e suite starts inherit the same options, and a report in their
#   output fails the test that started them (tests/support/process.cpp).
# tsan: configures build-tsan with -DDRIVER_TSAN=ON, builds only the suites whose code is ours end
#   to end (HTTP, store, cron, the script runner, the business roles with the driver link, and the
#   roads e2e tests with the binaries they start) and runs them. gRPC, abseil and protobuf are not
#   built with ThreadSanitizer on Debian, so the synchronisation inside them is invisible to it:
#   tests/sanitize/tsan.supp suppresses reports inside those libraries, by library only.
# Then a summary: per suite the tests passed and failed and the distinct sanitizer reports
# (distinct SUMMARY lines: one race met by ten tests counts once). Exit status 1 on any failure
# or report. Full logs: <build>/sanitize/<suite>.log, the reports alone: <suite>.reports.
#
# Times on the 2-core development machine: the ASan build of everything about 56 min from an
# empty cache, its unit, integration and e2e runs about 15 min; the TSan build of its suites and
# binaries about 33 min (most of it beside the ASan runs), its runs about 6 min.
#
# Environment: DRIVER_TEST_ENV_DIR (default /tmp/driver-sanitize-env) and the port overrides of
# scripts/test-env.sh; SANITIZE_JOBS (default 2) for the build and ctest; SANITIZE_TSAN_E2E=0
# leaves the roads e2e tests (and building the service and simulators with TSan) out.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
MODE=${1:-all}
JOBS=${SANITIZE_JOBS:-2}
case "$MODE" in asan | tsan | all) ;; *)
  echo "usage: $0 [asan|tsan|all]" >&2
  exit 2
  ;;
esac

# Every report fails: halt at the first one, with its stack; leaks are checked at exit.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1"
# ThreadSanitizer goes on after a report (one run shows every race) and exits with 66 at the end.
export TSAN_OPTIONS="suppressions=$ROOT/tests/sanitize/tsan.supp:halt_on_error=0:second_deadlock_stack=1:exitcode=66"

ASAN_DIR=build-asan
TSAN_DIR=build-tsan
# The TSan suites: test executables (built and run) and the binaries the roads tests start.
TSAN_SUITES=(service_http_unit_tests service_http_integration_tests service_store_unit_tests
  service_store_integration_tests service_cron_unit_tests script_unit_tests
  internal_bll_unit_tests internal_bll_integration_tests)
TSAN_E2E_BINARIES=(driver driver-sim backend-sim platform-sim)
REPORT_SUMMARY='SUMMARY: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|ThreadSanitizer)'

SUMMARY_ROWS=()
FAILED=0

log() { echo "sanitize: $*" >&2; }

# Configures and builds `dir` with `option`; the targets given, or everything.
build() {
  local dir=$1 option=$2
  shift 2
  local start=$SECONDS
  nice -n 10 cmake -S . -B "$dir" -G Ninja "$option" -DDRIVER_BUILD_BENCH=OFF >/dev/null
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  if ! nice -n 10 cmake --build "$dir" -j "$JOBS" "${targets[@]}" -- -k 0; then
    log "$dir: build failed"
    SUMMARY_ROWS+=("$(printf '%-40s %s' "$dir build" "FAILED")")
    FAILED=1
    return 1
  fi
  SUMMARY_ROWS+=("$(printf '%-40s built in %d min %d s' "$dir" $(((SECONDS - start) / 60)) \
    $(((SECONDS - start) % 60)))")
}

# The reports in a log: from each report's opening line to its SUMMARY line.
extract_reports() {
  awk '/ERROR: (AddressSanitizer|LeakSanitizer)|WARNING: ThreadSanitizer|runtime error:/ {on=1}
       on {print}
       /SUMMARY: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|ThreadSanitizer)/ {
         on=0; print "----"}' "$1"
}

# Runs ctest in `dir` with the given selection; records the suite's counts and reports.
run_suite() {
  local dir=$1 name=$2
  shift 2
  local out="$dir/sanitize"
  mkdir -p "$out"
  local start=$SECONDS
  log "$name: running"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 900 "$@" \
    >"$out/$name.console" 2>&1 || true
  cp "$dir/Testing/Temporary/LastTest.log" "$out/$name.log" 2>/dev/null || : >"$out/$name.log"
  extract_reports "$out/$name.log" >"$out/$name.reports"
  local reports failed total
  reports=$(grep -Eo "$REPORT_SUMMARY.*" "$out/$name.log" | sort -u | wc -l || true)
  read -r failed total < <(sed -nE 's/.*tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/p' \
    "$out/$name.console" | tail -1)
  if [ -z "${total:-}" ]; then
    failed=1 total=0 # no tests found or ctest broke: a failure, never a pass
  fi
  if [ "$failed" -ne 0 ] || [ "$reports" -ne 0 ]; then FAILED=1; fi
  SUMMARY_ROWS+=("$(printf '%-40s passed %4d  failed %3d  reports %3d  (%d s)' "$name" \
    $((total - failed)) "$failed" "$reports" $((SECONDS - start)))")
}

# The ctest test numbers whose command runs `exe` (and whose name matches `filter`), as -I wants.
tests_of() {
  local dir=$1 exe=$2 filter=${3:-.}
  ctest --test-dir "$dir" --show-only=json-v1 | python3 -c '
import json, os, re, sys
exe, name = sys.argv[1], re.compile(sys.argv[2])
tests = json.load(sys.stdin)["tests"]
picked = [str(i + 1) for i, t in enumerate(tests)
          if os.path.basename(t.get("command", [""])[0]) == exe and name.search(t["name"])]
print("0,0,0," + ",".join(picked) if picked else "")' "$exe" "$filter"
}

run_asan() {
  build "$ASAN_DIR" -DDRIVER_ASAN=ON || return 0
  local suite
  for suite in unit integration e2e; do
    run_suite "$ASAN_DIR" "asan-$suite" -L "^$suite\$"
  done
}

run_tsan() {
  local targets=("${TSAN_SUITES[@]}")
  [ "${SANITIZE_TSAN_E2E:-1}" = 1 ] && targets+=(e2e_tests "${TSAN_E2E_BINARIES[@]}")
  build "$TSAN_DIR" -DDRIVER_TSAN=ON "${targets[@]}" || return 0
  local exe picked
  for exe in "${TSAN_SUITES[@]}"; do
    picked=$(tests_of "$TSAN_DIR" "$exe")
    run_suite "$TSAN_DIR" "tsan-$exe" -I "${picked:-0,0,0,0}"
  done
  if [ "${SANITIZE_TSAN_E2E:-1}" = 1 ]; then
    picked=$(tests_of "$TSAN_DIR" e2e_tests 'Road')
    run_suite "$TSAN_DIR" "tsan-e2e_tests-roads" -I "${picked:-0,0,0,0}"
  fi
}

export DRIVER_TEST_ENV_DIR=${DRIVER_TEST_ENV_DIR:-/tmp/driver-sanitize-env}
trap '"$ROOT/scripts/test-env.sh" stop >/dev/null 2>&1 || true' EXIT
eval "$(scripts/test-env.sh start)"

[ "$MODE" = tsan ] || run_asan
[ "$MODE" = asan ] || run_tsan

echo
echo "sanitizer summary ($MODE):"
printf '  %s\n' "${SUMMARY_ROWS[@]}"
exit "$FAILED"
