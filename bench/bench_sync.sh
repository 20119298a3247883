#!/usr/bin/env bash
# Initial download and initial upload of many small files and of one large file, by the sync
# driver against the loopback test server, beside the same transfers done with curl.
#
#   BUILD_DIR=build bash bench/bench_sync.sh [SMALL_COUNT] [LARGE_MIB]
#
# Defaults: 10000 files of 4 KiB and one file of 1024 MiB. Needs about 4 x LARGE_MIB of free space
# under ${TMPDIR:-/tmp}. Prints files/s, MB/s (10^6 bytes) and peak resident memory of the client.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$top/build}"
[[ "$build" = /* ]] || build="$top/$build"
driver="$build/bench/syncdriver"
count="${1:-10000}"
large_mib="${2:-1024}"
[[ -x "$driver" ]] || { echo "build the syncdriver target first ($driver)" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/bench_sync.XXXXXX")"
server_pid=""
cleanup() {
    [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

user=bench
password="$(head -c 12 /dev/urandom | base64 | tr -d '/+=')"
export OBRISK_PASSWORD="$password"

start_server() {
    stop_server
    rm -rf "$work/root"
    mkdir -p "$work/root/$user/files"
    python3 "$top/test/server/obriskserver.py" --root "$work/root" --port 0 --user "$user:$password" \
        > "$work/server.out" 2> "$work/server.err" &
    server_pid=$!
    for _ in $(seq 100); do
        [[ -s "$work/server.out" ]] && break
        sleep 0.1
    done
    url="$(head -n 1 "$work/server.out")"
    [[ "$url" == http* ]] || { echo "test server did not start" >&2; cat "$work/server.err" >&2; exit 1; }
    files="$work/root/$user/files"
    dav="$url/remote.php/webdav"
}

stop_server() {
    if [[ -n "$server_pid" ]]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=""
    fi
}

# Runs a command; sets secs (wall time) and rss_kib (peak resident set of the command).
measure() {
    local t0 t1
    t0=$(date +%s%N)
    if [[ -x /usr/bin/time ]]; then
        /usr/bin/time -v -o "$work/time.out" "$@" > "$work/cmd.out" 2> "$work/cmd.err" || { tail -5 "$work/cmd.out" >&2; return 1; }
        rss_kib=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$work/time.out")
    else
        "$@" > "$work/cmd.out" 2> "$work/cmd.err" &
        local pid=$! hwm=0 v
        while kill -0 "$pid" 2>/dev/null; do
            v=$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
            [[ -n "$v" && "$v" -gt "$hwm" ]] && hwm=$v
            sleep 0.05
        done
        wait "$pid" || { tail -5 "$work/cmd.out" >&2; return 1; }
        rss_kib=$hwm
    fi
    t1=$(date +%s%N)
    secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
}

report() { # label files bytes
    awk -v l="$1" -v n="$2" -v b="$3" -v s="$secs" -v r="$rss_kib" \
        'BEGIN { printf "%-34s %8.2f s %10.1f files/s %8.1f MB/s  peak RSS %7.1f MiB\n", l, s, n / s, b / s / 1e6, r / 1024 }'
}

make_small() { # folder
    mkdir -p "$1"
    head -c $((count * 4096)) /dev/urandom > "$work/small.blob"
    local i d
    for ((i = 0; i < count; ++i)); do
        d="$1/d$((i / 500))"
        [[ -d "$d" ]] || mkdir -p "$d"
        dd if="$work/small.blob" of="$d/f$i.bin" bs=4096 skip="$i" count=1 status=none
    done
    rm -f "$work/small.blob"
}

# Sorted "path size" lines of a tree without the journal.
listing() { (cd "$1" && find . -type f ! -name '.sync_*' -printf '%P %s\n' | sort); }
same_tree() {
    if ! cmp -s <(listing "$1") <(listing "$2"); then
        echo "trees differ: $1 $2" >&2
        exit 1
    fi
}

curl_config() { # mode(get|put) folder -> curl config on stdout
    (cd "$2" && find . -type f ! -name '.sync_*' -printf '%P\n' | sort) | while read -r p; do
        if [[ $1 == get ]]; then
            printf 'url = "%s/%s"\noutput = "%s/%s"\n' "$dav" "$p" "$3" "$p"
        else
            printf 'upload-file = "%s/%s"\nurl = "%s/%s"\n' "$2" "$p" "$dav" "$p"
        fi
    done
}

small_bytes=$((count * 4096))
large_bytes=$((large_mib * 1024 * 1024))
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "small: $count files of 4 KiB; large: one file of $large_mib MiB"

# --- many small files -------------------------------------------------------------------------
start_server
make_small "$files"
mkdir -p "$work/local"
measure "$driver" --min-file-age 0 "$url" "$user" / "$work/local"
same_tree "$files" "$work/local"
report "sync download small" "$count" "$small_bytes"

mkdir -p "$work/curl"
(cd "$files" && find . -type d -printf '%P\n') | while read -r d; do mkdir -p "$work/curl/$d"; done
curl_config get "$files" "$work/curl" > "$work/curl.cfg"
measure curl -sS -f -u "$user:$password" -K "$work/curl.cfg"
same_tree "$files" "$work/curl"
report "curl download small" "$count" "$small_bytes"

start_server
rm -rf "$work/local"
mv "$work/curl" "$work/local"
measure "$driver" --min-file-age 0 "$url" "$user" / "$work/local"
same_tree "$work/local" "$files"
report "sync upload small" "$count" "$small_bytes"

start_server
(cd "$work/local" && find . -mindepth 1 -type d -printf '%P\n') | while read -r d; do mkdir -p "$files/$d"; done
curl_config put "$work/local" > "$work/curl.cfg"
measure curl -sS -f -u "$user:$password" -K "$work/curl.cfg" -o /dev/null
same_tree "$work/local" "$files"
report "curl upload small" "$count" "$small_bytes"
rm -rf "$work/local"

# --- one large file ---------------------------------------------------------------------------
start_server
head -c "$large_bytes" /dev/urandom > "$files/large.bin"
mkdir -p "$work/local"
measure "$driver" --min-file-age 0 "$url" "$user" / "$work/local"
cmp -s "$files/large.bin" "$work/local/large.bin" || { echo "large download differs" >&2; exit 1; }
report "sync download large" 1 "$large_bytes"

measure curl -sS -f -u "$user:$password" -o "$work/large.curl" "$dav/large.bin"
report "curl download large" 1 "$large_bytes"
rm -f "$work/large.curl"

start_server
# A new, empty server: the old journal would read as everything removed there.
rm -f "$work/local"/.sync_*
measure "$driver" --min-file-age 0 "$url" "$user" / "$work/local"
cmp -s "$files/large.bin" "$work/local/large.bin" || { echo "large upload differs" >&2; exit 1; }
report "sync upload large (chunked)" 1 "$large_bytes"

start_server
measure curl -sS -f -u "$user:$password" -T "$work/local/large.bin" -o /dev/null "$dav/large.bin"
report "curl upload large (one PUT)" 1 "$large_bytes"
stop_server
