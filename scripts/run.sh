#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$top/build}"
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
if [ -x "$build/bin/ObriskProDazuvAvaz" ]; then
    exec "$build/bin/ObriskProDazuvAvaz" "$@"
fi
echo "The program is not built yet; the libraries and tests are in $build."
