#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, and runs every test against a private
# keychain. Exits non-zero on any failure.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$top/build}"
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
cd "$build"
"$top/scripts/with-keyring.sh" ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@"
