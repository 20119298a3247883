#!/usr/bin/env bash
# Redraws the theme icons into src/libsync/resources/theme (the PNG files are committed).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++17 -O1 -fPIC -o "$tmp/make-theme-icons" "$top/scripts/make-theme-icons.cpp" \
    $(pkg-config --cflags --libs Qt5Gui)
rm -rf "$top/src/libsync/resources/theme"
QT_QPA_PLATFORM=offscreen "$tmp/make-theme-icons" "$top/src/libsync/resources/theme"

# The resource list the library compiles in (prefix /client, so paths read ":/client/theme/...").
cd "$top/src/libsync/resources"
{
    echo '<!DOCTYPE RCC><RCC version="1.0">'
    echo '<qresource prefix="/client">'
    find theme -name '*.png' | LC_ALL=C sort | sed 's|.*|    <file>&</file>|'
    echo '</qresource>'
    echo '</RCC>'
} > theme.qrc
