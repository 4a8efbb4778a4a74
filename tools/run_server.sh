#!/usr/bin/env bash
# Installs what is missing, builds the programs and starts the server on its
# default configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install_deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMOR_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
if [ ! -x build/bin/hotplug_pelmor ]; then
  echo "No host program is built yet: the libraries are built in build/." >&2
  exit 0
fi
exec tools/serve.sh "$@"
