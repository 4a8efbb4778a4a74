#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (as root).
# cpp-httplib serves only as the tests' HTTP client.
set -euo pipefail
packages=(
  build-essential cmake pkg-config ccache clang-format
  libjpeg62-turbo-dev libexif-dev libgdbm-dev libexpat1-dev libssl-dev
  libre2-dev zlib1g-dev libboost1.74-dev libboost-stacktrace-dev
  libcpp-httplib-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  curl libjpeg-turbo-progs python3-aiosmtpd util-linux
  chromium chromium-driver wrk
  clang libclang-rt-14-dev
)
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
