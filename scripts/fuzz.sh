#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz, or BUILD_DIR) and runs each for the given
# number of seconds (default 8) over a scratch copy of its seed corpus in tests/fuzz/corpus/.
# Fails when a target breaks a property or crashes, naming the reproducer it wrote; replay one with
# `build-fuzz/tests/fuzz/<target> <reproducer>`. The seeds themselves are never written to.
#
#   scripts/fuzz.sh          # about a minute for all targets, as CI runs it
#   scripts/fuzz.sh 600      # ten minutes per target
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-8}
BUILD_DIR=${BUILD_DIR:-build-fuzz}
TARGETS=(store_query_fuzzer config_document_fuzzer http_request_fuzzer grpc_metadata_fuzzer
  base_json_fuzzer cron_expression_fuzzer util_time_text_fuzzer)

# Only the fuzzers and what they link: no service, API or benchmark binaries.
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DDRIVER_FUZZ=ON -DDRIVER_BUILD_BENCH=OFF \
  >/dev/null
cmake --build "$BUILD_DIR" --target fuzzers -- -j"${FUZZ_JOBS:-2}"

WORK=$(mktemp -d /tmp/driver-fuzz.XXXXXX)
trap 'rm -rf "$WORK"/*/corpus' EXIT
failed=()
for target in "${TARGETS[@]}"; do
  mkdir -p "$WORK/$target/corpus" "$WORK/$target/findings"
  cp tests/fuzz/corpus/"$target"/* "$WORK/$target/corpus/"
  echo "== $target: ${SECONDS_PER_TARGET}s"
  # A run over its time limit, a slow input (-timeout) or memory past the limit counts as a finding.
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$BUILD_DIR/tests/fuzz/$target" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 \
    -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$WORK/$target/findings/" "$WORK/$target/corpus" \
    >"$WORK/$target/log" 2>&1; then
    tail -n 40 "$WORK/$target/log"
    failed+=("$target")
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added):' \
    "$WORK/$target/log" | tr '\n' ' ' || true
  echo
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  for target in "${failed[@]}"; do
    for f in "$WORK/$target"/findings/*; do
      [ -e "$f" ] && echo "reproducer: $f (replay: $BUILD_DIR/tests/fuzz/$target $f)" >&2
    done
  done
  exit 1
fi
rm -rf "$WORK"
echo "fuzzing: no findings"
