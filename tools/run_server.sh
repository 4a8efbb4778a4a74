#!/usr/bin/env bash
# Installs what building and running need (the tests' tools come with
# tools/run_tests.sh), builds the programs and starts the server on its
# default configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install_deps.sh --run
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMOR_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
exec tools/serve.sh "$@"
