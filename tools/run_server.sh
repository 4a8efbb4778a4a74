#!/usr/bin/env bash
# Installs what is missing, builds the programs and starts the server on its
# default configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install_deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMOR_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
exec tools/serve.sh "$@"
