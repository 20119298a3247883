#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring of its own,
# so keychain code meets a real keychain and never the user's.
set -euo pipefail
if [ -z "${OBRISK_IN_KEYRING_SESSION:-}" ]; then
    export OBRISK_IN_KEYRING_SESSION=1
    exec dbus-run-session -- "$0" "$@"
fi
keyhome="$(mktemp -d /tmp/obrisk-keyring.XXXXXX)"
cleanup() {
    # Stop this session's keyring daemon only (found by its private control folder): other
    # sessions may run tests beside us, and the daemon outlives the bus on its own.
    pkill -TERM -f -- "--control-directory=$keyhome/ctl" 2>/dev/null || true
    rm -rf "$keyhome"
}
trap cleanup EXIT
export XDG_DATA_HOME="$keyhome/data" XDG_CONFIG_HOME="$keyhome/config" XDG_CACHE_HOME="$keyhome/cache"
export XDG_RUNTIME_DIR="$keyhome/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# Unlocking with a password creates the default "login" collection on first start.
mkdir -p "$keyhome/ctl"
printf 'obrisk-test' | gnome-keyring-daemon --unlock --components=secrets --control-directory="$keyhome/ctl" \
    >/dev/null 2>&1
# Wait without calling the secrets service itself: a call before the daemon owns its name would
# have D-Bus start a second, locked daemon without the "login" collection.
for _ in $(seq 1 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
        break
    fi
    sleep 0.1
done
# Then wait until the default collection exists, so the first keychain write of a test finds it.
for _ in $(seq 1 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
        org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | grep -q 'collection/'; then
        break
    fi
    sleep 0.1
done
# And until it is unlocked: a write into a locked collection fails.
for _ in $(seq 1 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/aliases/default \
        org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null \
        | grep -q 'boolean false'; then
        break
    fi
    sleep 0.1
done
"$@"
