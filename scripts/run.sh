#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program against a demo server of its own:
# the loopback test server with a demo account, and a configuration folder of the launcher's
# holding that account and one sync folder. Stopping the program stops the demo server.
#
#   bash scripts/run.sh            the demo (files in the demo folder sync with the server)
#   bash scripts/run.sh --setup    an empty configuration: the setup wizard opens
#   bash scripts/run.sh ARGS...    further arguments are handed to the program
#
# OBRISK_DEMO_HOME (the demo's data, kept between runs), OBRISK_DEMO_PORT (8480) and
# OBRISK_DEMO_FOLDER (~/ObriskDemo) change the defaults.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$top/build}"
export OBRISK_DEMO_HOME="${OBRISK_DEMO_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/obrisk-demo}"

if [ -z "${OBRISK_DEMO_BUILT:-}" ]; then
    "$top/scripts/install-deps.sh"
    "$top/scripts/build.sh"
    export OBRISK_DEMO_BUILT=1
fi

# The program keeps its password in the desktop's keychain; without a session bus (a console or
# ssh login) the demo runs in a private session with a keychain of its own.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -z "${OBRISK_IN_KEYRING_SESSION:-}" ]; then
    echo "No desktop session bus: the demo gets a private session and keychain."
    exec "$top/scripts/with-keyring.sh" bash "$0" "$@"
fi

program="$build/bin/ObriskProDazuvAvaz"
helper="$build/bin/obrisk-demo-account"
if [ ! -x "$program" ] || [ ! -x "$helper" ]; then
    echo "The program is not built: see the build output above." >&2
    exit 1
fi

setup=0
args=()
for a in "$@"; do
    if [ "$a" = "--setup" ]; then setup=1; else args+=("$a"); fi
done

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display: the program runs without windows (QT_QPA_PLATFORM=offscreen); the sync still runs."
    export QT_QPA_PLATFORM=offscreen
fi

home="$OBRISK_DEMO_HOME"
port="${OBRISK_DEMO_PORT:-8480}"
folder="${OBRISK_DEMO_FOLDER:-$HOME/ObriskDemo}"
user=demo
mkdir -p "$home/server"
chmod 700 "$home"
if [ ! -s "$home/password" ]; then
    (umask 077; python3 -c 'import secrets; print(secrets.token_urlsafe(12))' > "$home/password")
fi
password="$(cat "$home/password")"
url="http://127.0.0.1:$port"

server_pid=""
stop_server() {
    if [ -n "$server_pid" ]; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        rm -f "$home/server.pid"
    fi
}
trap stop_server EXIT

running_pid="$(cat "$home/server.pid" 2>/dev/null || true)"
if [ -n "$running_pid" ] && kill -0 "$running_pid" 2>/dev/null; then
    # A demo runs already: the program's second start hands over to the running one.
    echo "The demo server runs already (process $running_pid)."
else
    python3 "$top/test/server/obriskserver.py" --root "$home/server" --port "$port" \
        --user "$user:$password" --persist >"$home/server.out" 2>"$home/server.log" &
    server_pid=$!
    echo "$server_pid" > "$home/server.pid"
    for _ in $(seq 1 100); do
        if [ -s "$home/server.out" ] || ! kill -0 "$server_pid" 2>/dev/null; then break; fi
        sleep 0.1
    done
    if [ "$(head -n 1 "$home/server.out" 2>/dev/null)" != "$url" ]; then
        echo "The demo server did not start on port $port (is the port taken? set OBRISK_DEMO_PORT):" >&2
        cat "$home/server.log" >&2 || true
        exit 1
    fi
fi

echo "Demo server:   $url  (user \"$user\", password \"$password\")"
echo "Server files:  $home/server/$user/files"
if [ "$setup" = 1 ]; then
    confdir="$home/setup-config"
    rm -rf "$confdir"
    mkdir -p "$confdir"
    echo "Configuration: $confdir (empty: the setup wizard opens; type the address above)"
else
    confdir="$home/config"
    "$helper" --confdir "$confdir" --url "$url" --user "$user" --password-file "$home/password" \
        --folder "$folder" >/dev/null
    echo "Configuration: $confdir"
    echo "Demo folder:   $folder  (put files here; they appear in the server files, and back)"
fi
echo "Logs:          $confdir/log"
status=0
"$program" --confdir "$confdir" ${args[@]+"${args[@]}"} || status=$?
exit "$status"
