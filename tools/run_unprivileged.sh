#!/usr/bin/env bash
# Runs a test program as the unprivileged user nobody when started as root,
# so that file modes bind it (root opens every directory and file), and as
# the caller otherwise. The program is run from a copy in a fresh directory
# that nobody may enter, wherever the build tree lies.
#
# Usage: tools/run_unprivileged.sh PROGRAM [ARGUMENT...]
set -euo pipefail
program=$1
shift
if [ "$(id -u)" -ne 0 ]; then
  exec "$program" "$@"
fi
if ! command -v setpriv >/dev/null; then
  echo "run_unprivileged: setpriv is missing (util-linux)" >&2
  exit 1
fi
dir=$(mktemp -d /tmp/pelmor_unprivileged.XXXXXX)
trap 'rm -rf "$dir"' EXIT
copy="$dir/$(basename "$program")"
cp "$program" "$copy"
chmod 755 "$dir" "$copy"
# A ThreadSanitizer build reads its suppressions as that user too.
if [[ "${TSAN_OPTIONS:-}" =~ (^|[ :])suppressions=([^ :]+) ]]; then
  supp=${BASH_REMATCH[2]}
  cp "$supp" "$dir/tsan.supp"
  chmod 644 "$dir/tsan.supp"
  export TSAN_OPTIONS=${TSAN_OPTIONS/suppressions=$supp/suppressions=$dir/tsan.supp}
fi
cd "$dir"
status=0
setpriv --reuid=65534 --regid=65534 --clear-groups \
  env HOME="$dir" "$copy" "$@" || status=$?
exit "$status"
