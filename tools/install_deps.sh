#!/usr/bin/env bash
# Installs the Debian packages that are missing (as root): with --run only
# what building and running the programs need (tools/run_server.sh), else
# also what the tests need (tools/run_tests.sh).
# cpp-httplib serves only as the tests' HTTP client.
#
#   tools/install_deps.sh [--run]
set -euo pipefail
# The build, the libraries the programs link, python3 and cjpeg for
# tools/serve.sh (its sample tree).
run_packages=(
  build-essential cmake pkg-config
  libjpeg62-turbo-dev libexif-dev libgdbm-dev libexpat1-dev libssl-dev
  libre2-dev zlib1g-dev libboost1.74-dev libboost-stacktrace-dev
  python3 libjpeg-turbo-progs
)
# The tests, the format check, the browser and load tests and the fuzzers.
test_packages=(
  ccache clang-format libcpp-httplib-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  curl python3-aiosmtpd util-linux
  chromium chromium-driver wrk
  clang libclang-rt-14-dev
)
case "${1:-}" in
  --run) packages=("${run_packages[@]}") ;;
  "") packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: $0 [--run]" >&2
    exit 2
    ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
    missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
