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

# The library tests once more under AddressSanitizer and UndefinedBehaviorSanitizer, in a tree of
# their own without the program (a whole sanitizer tree takes too long to build). Leak reports are
# off: Qt's own allocations at exit would drown ours. OBRISK_SANITIZER_RUN=0 leaves it out.
if [ "${OBRISK_SANITIZER_RUN:-1}" != 0 ]; then
    sanitize="${SANITIZE_BUILD_DIR:-$top/build-sanitize}"
    cmake -S "$top" -B "$sanitize" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOBRISK_SANITIZE=ON \
        -DBUILD_GUI=OFF -DBUILD_BENCH=OFF >/dev/null
    cmake --build "$sanitize" -j "$(nproc)"
    (cd "$sanitize" && ASAN_OPTIONS=detect_leaks=0 "$top/scripts/with-keyring.sh" \
        ctest --output-on-failure -j "$(nproc)" --timeout 900 -R '^lib(faldra|sync)_') || status=$?
fi
if compgen -G "$build/screenshots/*.png" >/dev/null; then
    echo "Screenshots of the program's windows from this run:"
    for f in "$build"/screenshots/*.png; do echo "  $f"; done
fi
exit "$status"
