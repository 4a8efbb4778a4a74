#!/usr/bin/env bash
# Builds the libFuzzer programs of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz, then runs each for a bounded
# time. Fails when any of them finds a crash, a leak, a broken property or
# an input that runs longer than 10 s; the input is kept as
# build-fuzz/artifacts/<fuzzer>-crash-<hash> (replay it by passing that file
# to the fuzzer program). Inputs that reach new code accumulate in
# build-fuzz/corpus/<fuzzer>, so longer runs by hand start where the last
# one stopped.
#
# Usage: tools/run_fuzzers.sh [SECONDS_EACH [FUZZER...]]
#   SECONDS_EACH  run time of each fuzzer, default 20
#   FUZZER        e.g. url_fuzzer; default all of them
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
[ $# -gt 0 ] && shift
all=(url_fuzzer query_fuzzer digest_fuzzer template_fuzzer config_fuzzer
  ppm_fuzzer jpeg_fuzzer)
# With no fuzzer named the whole tree is built, so that this clang build
# also runs the thread-safety analysis (-Wthread-safety) over every library
# and program.
if [ $# -gt 0 ]; then
  fuzzers=("$@")
  targets=("$@")
else
  fuzzers=("${all[@]}")
  targets=(all)
fi

build=build-fuzz
# -O1 keeps the programs fast enough while the stacks stay readable; no
# NDEBUG, so checks in the code stay on.
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DPELMOR_SANITIZE=ON -DPELMOR_FUZZ=ON -DPELMOR_TESTS=OFF \
  -DPELMOR_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/artifacts"
failed=()
for f in "${fuzzers[@]}"; do
  mkdir -p "$build/corpus/$f"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
    -close_fd_mask=1 -print_final_stats=1
    -artifact_prefix="$build/artifacts/$f-")
  [ -f "fuzz/$f.dict" ] && args+=(-dict="fuzz/$f.dict")
  echo "== $f: ${seconds} s"
  # The first directory receives new inputs; the seeds in fuzz/corpus stay
  # as they are.
  if ! "$build/bin/$f" "${args[@]}" "$build/corpus/$f" "fuzz/corpus/$f" \
    >"$build/$f.log" 2>&1; then
    failed+=("$f")
    tail -n 60 "$build/$f.log"
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$build/$f.log" |
    tr '\n' ' ' || true
  echo
done

echo "fuzzers: $((${#fuzzers[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
if ((${#failed[@]})); then
  echo "failed: ${failed[*]} (inputs in $build/artifacts)" >&2
  exit 1
fi
