#!/usr/bin/env bash
# Serves a tree of JPEG pictures with the console host on its default
# configuration: the tree named by the argument, else a small sample tree
# made in build/sample/. Prints the address to open in a browser; Q (or
# Ctrl-C) stops it. The default configuration keeps its thumbnail databases
# in the served tree, which must therefore be writable.
#
# It listens on this machine only (127.0.0.1), with no accounts, unless the
# tree's own aws.ini or hotplug_pelmor.ini sets Server_Host: when neither
# does, it writes "Server_Host 127.0.0.1" into the tree's hotplug_pelmor.ini
# (made when missing) and says so. Set "Server_Host 0.0.0.0" there to open
# the site to the network.
#
#   tools/serve.sh [PICTURE_DIR]
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
program="$repo/build/bin/hotplug_pelmor"
# The host's default configuration listens on this port.
default_port=1235
root=photos

if (($# > 1)); then
  echo "usage: $0 [PICTURE_DIR]" >&2
  exit 2
fi
if [ ! -x "$program" ]; then
  echo "$program is missing: build it first (tools/run_server.sh)" >&2
  exit 1
fi

# One picture of W x H pixels, a colour pattern chosen by SEED.
make_picture() {
  local file=$1 width=$2 height=$3 seed=$4
  awk -v w="$width" -v h="$height" -v s="$seed" 'BEGIN {
    printf "P3\n%d %d\n255\n", w, h
    for (y = 0; y < h; y++) {
      for (x = 0; x < w; x++) {
        r = 127 + 127 * sin(x / (23 + s) + s)
        g = 127 + 127 * sin(y / (17 + 2 * s) + 2 * s)
        b = 127 + 127 * sin((x + y) / (31 + 3 * s) + 3 * s)
        printf "%d %d %d\n", r, g, b
      }
    }
  }' | cjpeg -quality 85 >"$file"
}

make_sample() {
  local tree=$1
  [ -f "$tree/.complete" ] && return 0
  if ! command -v cjpeg >/dev/null; then
    echo "cjpeg is missing: install libjpeg-turbo-progs (tools/install_deps.sh)" >&2
    exit 1
  fi
  echo "Making a sample picture tree in $tree ..."
  rm -rf "$tree"
  mkdir -p "$tree/Holidays" "$tree/Garden/Flowers"
  make_picture "$tree/Welcome.jpg" 480 320 1
  local i
  for i in 1 2 3 4; do
    make_picture "$tree/Holidays/IMG_000$i.JPG" 480 360 $((i + 1))
  done
  for i in 1 2 3; do
    make_picture "$tree/Garden/garden_$i.jpg" 360 480 $((i + 5))
  done
  for i in 1 2; do
    make_picture "$tree/Garden/Flowers/flower_$i.jpg" 400 400 $((i + 8))
  done
  touch "$tree/.complete"
}

if (($# == 1)); then
  tree="$(cd "$1" && pwd)"
else
  tree="$repo/build/sample"
  make_sample "$tree"
fi
if [ ! -w "$tree" ]; then
  echo "$tree is not writable: the thumbnail databases are kept there" >&2
  exit 1
fi
# The port a pelmor.xml sets, as the program reads it: the "port" attribute
# of the last SERVER element that has one, an integer with optional blanks
# around it; nothing when none is set, "?" when the file cannot be read.
configured_port() {
  /usr/bin/python3 - "$1" <<'PYTHON'
import re
import sys
import xml.sax


class Server_Port(xml.sax.ContentHandler):
    def __init__(self):
        super().__init__()
        self.port = None

    def startElement(self, name, attributes):
        if name == "SERVER" and "port" in attributes:
            self.port = attributes["port"]


handler = Server_Port()
try:
    xml.sax.parse(sys.argv[1], handler)
except (OSError, xml.sax.SAXException):
    print("?")
    sys.exit()
if handler.port is not None:
    match = re.fullmatch(r" *\+?0*([0-9]+) *", handler.port)
    print(match.group(1) if match else "?")
PYTHON
}

# The Server_Host value of an ini file, as the program reads it: the key in
# any case, then blanks or "=", the last line that sets it winning; nothing
# when the file sets none.
ini_host() {
  [ -f "$1" ] || return 0
  awk '{
    sub(/\r$/, "")
    sub(/^[ \t]+/, "")
    if (substr($0, 1, 1) == "#") next
    key = $0
    sub(/[ \t=].*$/, "", key)
    if (tolower(key) != "server_host") next
    value = substr($0, length(key) + 1)
    sub(/^[ \t]+/, "", value)
    sub(/^=/, "", value)
    gsub(/^[ \t]+|[ \t]+$/, "", value)
    host = value
    found = 1
  } END { if (found) print host "." }' "$1"
}

# Both files are read, aws.ini first; the later setting wins.
host_set=""
host=""
for ini in aws.ini hotplug_pelmor.ini; do
  value=$(ini_host "$tree/$ini")
  if [ -n "$value" ]; then
    host_set=yes
    host=${value%.}
  fi
done
if [ -z "$host_set" ]; then
  ini="$tree/hotplug_pelmor.ini"
  if [ -s "$ini" ] && [ -n "$(tail -c 1 "$ini")" ]; then
    echo >>"$ini"
  fi
  {
    echo "# Written by tools/serve.sh: listen on this machine only."
    echo "# Server_Host 0.0.0.0 opens the site to the network."
    echo "Server_Host 127.0.0.1"
  } >>"$ini"
  echo "Note: wrote Server_Host 127.0.0.1 into $ini: the site is open to this machine only."
  host=127.0.0.1
fi
case "$host" in
  "" | 0.0.0.0 | :: | 127.0.0.1 | ::1 | localhost) host_name=localhost ;;
  *:*) host_name="[$host]" ;;
  *) host_name=$host ;;
esac

port=$default_port
if [ -f "$tree/pelmor.xml" ]; then
  echo "Note: $tree/pelmor.xml is used instead of the default configuration."
  port=$(configured_port "$tree/pelmor.xml")
  if [ -z "$port" ]; then
    port=$default_port
  fi
fi
if [ "$port" = "?" ]; then
  address="the port that pelmor.xml sets (the program says why it cannot read it)"
else
  address="http://$host_name:$port/$root/"
fi

cat <<TEXT
Serving $tree
Open $address in a browser.
Type Q here (or press Ctrl-C) to stop.
No main server is needed: the module's registration with localhost:2222
fails with an error line and it goes on serving its own port.

TEXT
cd "$tree"
exec "$program" localhost "$root" 2222
