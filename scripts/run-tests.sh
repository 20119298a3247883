#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, and runs every test against a private
# keychain. Exits non-zero on any failure. The whole-program tests leave screenshots of the real
# windows in build/screenshots; their paths are printed at the end.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$top/build}"
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
cd "$build"
rm -rf "$build/screenshots"
status=0
"$top/scripts/with-keyring.sh" ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@" || status=$?
if compgen -G "$build/screenshots/*.png" >/dev/null; then
    echo "Screenshots of the program's windows from this run:"
    for f in "$build"/screenshots/*.png; do echo "  $f"; done
fi
exit "$status"
