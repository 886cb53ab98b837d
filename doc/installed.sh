#!/usr/bin/env bash
# installed.sh CMAKE BUILD PAGE.SECTION...
#
# The installed manual: installs the build tree BUILD into a fresh prefix
# and looks every page up there the way man does (man -w with the prefix's
# manual tree), and checks that the HTML table of contents is there.
set -euo pipefail
cmake=$1 build=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cmake" --install "$build" --prefix "$work" >/dev/null
test -f "$work/share/doc/Ivra/html/toc.html"
for page in "$@"; do
    name=${page%.*} section=${page##*.}
    test -f "$work/share/man/man$section/$page"
    if command -v man >/dev/null; then
	man -w -M "$work/share/man" "$section" "$name" >/dev/null
    fi
done
echo "installed manual: $# pages found"
