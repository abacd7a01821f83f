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
tsan_labels="stream;transport;capture;caf;worker"

configure_and_test() {  # dir, ctest args..., -- cmake args...
  local dir=$1; shift
  local ctest_args=()
  while [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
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
configure_and_test "$out/normal" -- -DVL_WERROR=ON -DVL_BENCH=ON

echo "== address + undefined sanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  configure_and_test "$out/asan" -- -DVL_SANITIZE=address

echo "== thread sanitizer build ($tsan_labels)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  configure_and_test "$out/tsan" -- -DVL_SANITIZE=thread "-DVL_TEST_LABELS=$tsan_labels"

echo "== fuzz targets (${fuzz_seconds}s each)"
cmake -S "$root" -B "$out/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVL_FUZZ=ON -DVL_TESTS=OFF >/dev/null
shopt -s nullglob
targets=()
for src in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
((${#targets[@]})) && cmake --build "$out/fuzz" -j "$jobs" --target "${targets[@]}"
for src in "$root"/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  work=$(mktemp -d)
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$work/"
  echo "-- $name"
  "$out/fuzz/fuzz/$name" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
    -artifact_prefix="$out/fuzz/$name-" "$work" 2>&1 | tail -n 12
  rm -rf "$work"
done
echo "all test stages passed"
echo "tests: ${total_passed} passed, ${total_failed} failed"
