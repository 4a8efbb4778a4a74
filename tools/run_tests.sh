#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, checks the formatting and runs every test; then
# runs the threaded tests under ThreadSanitizer, the unit tests of a Release
# build and the fuzzers (whose clang build also checks the thread-safety
# annotations). Run as root (as CI is), the tests of file modes also run as
# the user nobody (tools/run_unprivileged.sh), since root passes every mode.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install_deps.sh
tools/check_format.sh
jobs=$(nproc)
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DPELMOR_SANITIZE=ON \
  -DPELMOR_TESTS=ON >/dev/null
cmake --build build-test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 600
# The tests of the folders whose code runs threads (tests/CMakeLists.txt
# lists them) once more under ThreadSanitizer, in build-tsan/, so that a
# data race or a lock-order inversion fails the run. The few reports that
# are not races of ours are suppressed in tools/tsan.supp, each with its
# reason.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DPELMOR_TSAN=ON \
  -DPELMOR_TESTS=ON >/dev/null
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS="suppressions=$PWD/tools/tsan.supp halt_on_error=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600
# The unit tests again in a Release build (optimised, NDEBUG, no
# sanitizers), so that a test tied to one build type shows up. The
# end-to-end tests run in the build above only.
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DPELMOR_SANITIZE=OFF \
  -DPELMOR_TESTS=ON >/dev/null
cmake --build build-release -j "$jobs"
ctest --test-dir build-release --output-on-failure -j "$jobs" --timeout 600 \
  -E '^e2e\.'
# A short fuzzing run of every parser that takes outside input.
tools/run_fuzzers.sh 15
