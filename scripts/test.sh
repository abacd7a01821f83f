#!/usr/bin/env bash
# Builds and runs every test: a warning-free normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, a ThreadSanitizer build of the thread-heavy
# areas, a project using this repository through add_subdirectory, and each fuzz
# target for a bounded time. Each build is a preset of CMakePresets.json
# (normal, asan, tsan, fuzz), so `cmake --preset asan && cmake --build --preset asan
# && ctest --preset asan` repeats a stage by hand.
#
# Knobs: VL_BUILD_ROOT (builds go to $VL_BUILD_ROOT/build/<preset>; default the
# repository's build/<preset>), VL_JOBS (parallel jobs; default all cores),
# VL_FUZZ_SECONDS (per fuzz target; default 30, 5 with two jobs or fewer). With two jobs or
# fewer the normal build leaves the benchmarks out, so that a small machine's run stays
# short; no test needs them. Every stage builds each library as one translation unit
# (VL_UNITY_BUILD), which roughly halves the libraries' build time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ -n "${VL_BUILD_ROOT:-}" ]; then
  export VL_BUILD_PREFIX="${VL_BUILD_ROOT%/}/"
else
  unset VL_BUILD_PREFIX
fi
out=${VL_BUILD_PREFIX:-$root/}build
jobs=${VL_JOBS:-$(nproc)}
fuzz_seconds=${VL_FUZZ_SECONDS:-30}
# The fuzzers run as many at once as there are jobs: with two or fewer, each gets 5 s
# unless told otherwise, so that the stage stays near a minute.
if [ -z "${VL_FUZZ_SECONDS:-}" ] && ((jobs <= 2)); then fuzz_seconds=5; fi
normal_args=()
((jobs <= 2)) && normal_args=(-DVL_BENCH=OFF)
unity=-DVL_UNITY_BUILD=ON
# The areas whose tests also run under ThreadSanitizer: the tsan preset's list, the one
# `cmake --preset tsan` registers by hand too.
tsan_labels=$(sed -nE '/"name": *"tsan"/,/}/s/.*"VL_TEST_LABELS": *"([^"]*)".*/\1/p' CMakePresets.json | head -n 1)

# Prints the number of skipped GoogleTest cases of a stage and each one's name, read
# from the programs' JSON reports (one key per line: a case's "name", then its
# "result", then its "classname").
report_skipped() {  # stage, directory of JSON reports
  local stage=$1 dir=$2 names=() count
  shopt -s nullglob
  local reports=("$dir"/*.json)
  shopt -u nullglob
  if ((${#reports[@]})); then
    mapfile -t names < <(awk '
      /^ *"name": / { name = $0; sub(/^ *"name": "/, "", name); sub(/",?$/, "", name); gsub(/\\\//, "/", name) }
      /^ *"result": "SKIPPED"/ { skipped = 1 }
      /^ *"classname": / {
        if (skipped) { c = $0; sub(/^ *"classname": "/, "", c); sub(/",?$/, "", c); gsub(/\\\//, "/", c); print c "." name }
        skipped = 0
      }' "${reports[@]}" | sort)
  fi
  count=${#names[@]}
  echo "-- $stage: $count skipped test cases"
  for name in "${names[@]}"; do echo "   skipped: $name"; done
  skipped_summary+=("$stage $count")
}

configure_and_test() {  # preset, cmake args...
  local preset=$1; shift
  local dir=$out/$preset
  cmake --preset "$preset" "$unity" "$@" >/dev/null
  if [ -n "${only_tests:-}" ]; then
    # Only the registered tests and the programs they start: libraries no test of the
    # stage uses are not built.
    local targets
    mapfile -t targets < <(ctest --preset "$preset" -N | sed -nE 's/^ *Test +#[0-9]+: +([A-Za-z0-9_]+)$/\1/p')
    cmake --build --preset "$preset" -j "$jobs" --target "${targets[@]}" vl_sim_driver stenvo-helper stenvo-session
  else
    cmake --build --preset "$preset" -j "$jobs"
  fi
  # Every GoogleTest program writes its cases' results as JSON there: the skipped cases
  # are counted from them, case by case, beside the ctest verdict of each program.
  local gtest_json=$dir/gtest-json
  rm -rf "$gtest_json"
  mkdir -p "$gtest_json"
  local status=0
  GTEST_OUTPUT="json:$gtest_json/" ctest --preset "$preset" -j "$jobs" | tee "$dir/ctest.log" || status=$?
  report_skipped "$preset" "$gtest_json"
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$dir/ctest.log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local failed total
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    total_passed=$((total_passed + total - failed))
    total_failed=$((total_failed + failed))
  fi
  return "$status"
}
total_passed=0
total_failed=0
skipped_summary=()

echo "== normal build${normal_args:+ (without the benchmarks)}"
configure_and_test normal "${normal_args[@]}"

echo "== address + undefined sanitizer build"
configure_and_test asan

echo "== thread sanitizer build ($tsan_labels)"
only_tests=1 configure_and_test tsan

echo "== subproject build (add_subdirectory of the repository, linking vl_protocol)"
cmake -S "$root/tests/subproject" -B "$out/subproject" -G Ninja "$unity" >/dev/null
cmake --build "$out/subproject" -j "$jobs" --target subproject_check
"$out/subproject/subproject_check"

echo "== fuzz targets (${fuzz_seconds}s each)"
cmake --preset fuzz "$unity" >/dev/null
shopt -s nullglob
targets=()
for src in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
((${#targets[@]})) && cmake --build --preset fuzz -j "$jobs" --target "${targets[@]}"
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
echo "skipped cases per stage: ${skipped_summary[*]}"
echo "tests: ${total_passed} passed, ${total_failed} failed"
