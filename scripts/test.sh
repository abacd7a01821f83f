#!/usr/bin/env bash
# Builds and runs every test: a warning-free normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, a ThreadSanitizer build of the thread-heavy
# areas, and each fuzz target for a bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${VL_BUILD_ROOT:-$root/build}
jobs=${VL_JOBS:-$(nproc)}
fuzz_seconds=${VL_FUZZ_SECONDS:-30}
# Areas whose tests also run under ThreadSanitizer.
tsan_labels="stream;transport;capture;caf;worker;dispatch;process;mailbox;recording"

configure_and_test() {  # dir, ctest args..., -- cmake args...
  local dir=$1; shift
  local ctest_args=()
  while [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "${ctest_args[@]}") | tee "$dir/ctest.log"
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$dir/ctest.log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local failed total
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    total_passed=$((total_passed + total - failed))
    total_failed=$((total_failed + failed))
  fi
}
total_passed=0
total_failed=0

echo "== normal build"
# Optimised without debug information (it only slows the build here); asserts stay on.
configure_and_test "$out/normal" -- -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 \
  -DVL_WERROR=ON -DVL_BENCH=ON

echo "== address + undefined sanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  configure_and_test "$out/asan" -- -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
    -DVL_SANITIZE=address

echo "== thread sanitizer build ($tsan_labels)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  configure_and_test "$out/tsan" -- -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
    -DVL_SANITIZE=thread "-DVL_TEST_LABELS=$tsan_labels"

echo "== fuzz targets (${fuzz_seconds}s each)"
cmake -S "$root" -B "$out/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -gline-tables-only" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVL_FUZZ=ON -DVL_TESTS=OFF >/dev/null
shopt -s nullglob
targets=()
for src in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
((${#targets[@]})) && cmake --build "$out/fuzz" -j "$jobs" --target "${targets[@]}"
# Each fuzzer uses one core: run as many at once as there are build jobs.
run_fuzzer() {
  local name=$1 work
  work=$(mktemp -d)
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$work/"
  "$out/fuzz/fuzz/$name" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
    -artifact_prefix="$out/fuzz/$name-" "$work" >"$out/fuzz/$name.log" 2>&1
  local rc=$?
  rm -rf "$work"
  return $rc
}
fuzz_failed=0
pids=()
names=()
for name in "${targets[@]}"; do
  run_fuzzer "$name" &
  pids+=($!)
  names+=("$name")
  if ((${#pids[@]} >= jobs)) || [ "$name" = "${targets[-1]}" ]; then
    for i in "${!pids[@]}"; do
      if wait "${pids[$i]}"; then
        echo "-- ${names[$i]}: $(grep -m1 -E '^stat::number_of_executed_units' "$out/fuzz/${names[$i]}.log" || true)"
      else
        echo "-- ${names[$i]} FAILED"; tail -n 40 "$out/fuzz/${names[$i]}.log"; fuzz_failed=1
      fi
    done
    pids=()
    names=()
  fi
done
((fuzz_failed == 0)) || { echo "fuzzing found a failure"; exit 1; }
echo "all test stages passed"
echo "tests: ${total_passed} passed, ${total_failed} failed"
