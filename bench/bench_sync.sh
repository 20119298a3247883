#!/usr/bin/env bash
# Sync passes of the client (the sync driver) beside the same work done by reference tools, in
# one run, against the loopback test server and against Apache's mod_dav on a loopback port:
#
#   BUILD_DIR=build bash bench/bench_sync.sh [SMALL_COUNT] [LARGE_MIB]
#
#   SECTIONS   which parts to run (default "small large folders unchanged"; "bigfolder" too on
#              request: one folder of BIG_COUNT entries, 1000000 by default, test server only)
#   SERVERS    "test apache" by default
#   TREE_COUNTS file counts of the every-folder-changed part (default "10000 100000")
#   DRIVER_WRAP a command the client's passes run under, e.g. "perf record -g -o /tmp/p.data"
#   BIG_FIRST_ONLY set: the bigfolder part stops after its first pass until propagation (minutes
#              instead of half an hour at 10^6 entries)
#   SMALL_PASSES the small download (client and curl) this many times on the same server (1)
#   BASE_BUILD_DIR a second build whose client downloads the small files after each pass of this
#              one, so that two builds are compared in the same minutes
#   SMALL_RCLONE=0, SMALL_UP=0 leave rclone, or the uploads, out of the small part (rclone takes
#              minutes against Apache)
#   PARALLEL   transfers in flight for the client, curl and rclone alike (6, the propagator's own)
#
# small:     initial download and upload of SMALL_COUNT (10000) files of 4 KiB, beside curl (six
#            kept-alive processes, the propagator's parallelism) and rclone copy (six transfers).
# large:     one file of LARGE_MIB (1024) MiB down and up, beside one curl stream and rclone.
# folders:   every folder's ETag changed, no file changed (20 files a folder): the second pass
#            beside rclone check.
# unchanged: second pass over an unchanged tree of 100000 files in 5000 folders: discovery and
#            reconcile inside the pass (from the driver's log) and memory per entry.
#
# Apache serves plain WebDAV: the ids and permissions the client needs are set on every entry as
# dead properties before the client runs; uploads to it get none, so there the client only
# downloads. status.php and the OCS capabilities and user documents are static files there. The benchmark packages are in scripts/bench-packages.txt and installed when missing.
# Needs about 4 x LARGE_MIB of free space under ${TMPDIR:-/tmp}. Prints seconds, files/s, MB/s
# (10^6 bytes) and the peak resident memory of each command.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$top/build}"
[[ "$build" = /* ]] || build="$top/$build"
driver="$build/bench/syncdriver"
count="${1:-10000}"
large_mib="${2:-1024}"
sections="${SECTIONS:-small large folders unchanged}"
servers="${SERVERS:-test apache}"
tree_counts="${TREE_COUNTS:-10000 100000}"
big_count="${BIG_COUNT:-1000000}"
parallel=${PARALLEL:-6}
# The client's own limit set to the same, so that every tool runs as many transfers at once.
[[ -z "${PARALLEL:-}" ]] || export VERDANE_MAX_PARALLEL="$parallel"
[[ -x "$driver" ]] || { echo "build the syncdriver target first ($driver)" >&2; exit 2; }

bash "$top/scripts/install-deps.sh" "$top/scripts/bench-packages.txt" >&2

work="$(mktemp -d "${TMPDIR:-/tmp}/bench_sync.XXXXXX")"
chmod 755 "$work"
server_pid=""
apache_conf=""
cleanup() {
    stop_server
    rm -rf "$work"
}
trap cleanup EXIT

user=bench
password="$(head -c 12 /dev/urandom | base64 | tr -d '/+=')"
export OBRISK_PASSWORD="$password"

stop_server() {
    if [[ -n "$server_pid" ]]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=""
    fi
    if [[ -n "$apache_conf" ]]; then
        apache2 -f "$apache_conf" -k stop 2>/dev/null || true
        for _ in $(seq 50); do [[ -e "$work/apache.pid" ]] || break; sleep 0.1; done
        apache_conf=""
    fi
}

# Starts an empty server of the given kind; sets url, dav (the user's files) and files (its folder).
start_server() { # test|apache
    stop_server
    rm -rf "$work/root"
    mkdir -p "$work/root/$user/files"
    files="$work/root/$user/files"
    if [[ $1 == test ]]; then
        python3 "$top/test/server/obriskserver.py" --root "$work/root" --port 0 --user "$user:$password" \
            > "$work/server.out" 2> "$work/server.err" &
        server_pid=$!
        for _ in $(seq 300); do
            [[ -s "$work/server.out" ]] && break
            sleep 0.1
        done
        url="$(head -n 1 "$work/server.out")"
        [[ "$url" == http* ]] || { echo "test server did not start" >&2; cat "$work/server.err" >&2; exit 1; }
        dav="$url/remote.php/dav/files/$user"
    else
        local port
        port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
        htpasswd -bc "$work/htpasswd" "$user" "$password" 2> /dev/null
        apache_conf="$work/apache.conf"
        local run_as="" m
        [[ $(id -u) -eq 0 ]] && run_as="User www-data
Group www-data"
        {
            echo "ServerRoot /usr/lib/apache2"
            echo "ServerName 127.0.0.1"
            echo "Listen 127.0.0.1:$port"
            echo "PidFile $work/apache.pid"
            echo "ErrorLog $work/apache.err"
            echo "LogLevel warn"
            echo "TypesConfig /dev/null"
            for m in mpm_event authn_core authn_file authz_core authz_user auth_basic alias mime dav dav_fs unixd; do
                [[ $m == unixd && ! -e /usr/lib/apache2/modules/mod_unixd.so ]] && continue
                echo "LoadModule ${m}_module modules/mod_$m.so"
            done
            echo "$run_as"
            echo "StartServers 2"
            echo "ThreadsPerChild 25"
            echo "MaxRequestWorkers 50"
            echo "KeepAlive On"
            echo "MaxKeepAliveRequests 0"
            echo "DavLockDB $work/davlock/lock"
            echo "Alias /remote.php/dav/files/$user $files"
            echo "Alias /remote.php/webdav $files"
            # The account documents the client reads before it syncs, as static answers.
            echo "Alias /status.php $work/ocs/status.json"
            echo "Alias /ocs/v1.php/cloud/capabilities $work/ocs/capabilities.json"
            echo "Alias /ocs/v1.php/cloud/user $work/ocs/user.json"
            echo "<Directory $work/ocs>"
            echo "  ForceType application/json"
            echo "  AuthType Basic"
            echo "  AuthName bench"
            echo "  AuthUserFile $work/htpasswd"
            echo "  Require valid-user"
            echo "  <Files status.json>"
            echo "    Require all granted"
            echo "  </Files>"
            echo "</Directory>"
            echo "<Directory $files>"
            echo "  Dav On"
            echo "  AuthType Basic"
            echo "  AuthName bench"
            echo "  AuthUserFile $work/htpasswd"
            echo "  Require valid-user"
            echo "</Directory>"
        } > "$apache_conf"
        mkdir -p "$work/davlock" "$work/ocs"
        local meta='"meta":{"status":"ok","statuscode":100,"message":"OK","totalitems":"","itemsperpage":""}'
        local status='{"installed":true,"maintenance":false,"needsDbUpgrade":false,"version":"10.0.3.3","versionstring":"10.0.3","edition":"","productname":"Apache mod_dav"}'
        echo "$status" > "$work/ocs/status.json"
        # Plain WebDAV: no chunked uploads, no checksums.
        echo '{"ocs":{'"$meta"',"data":{"version":{"major":10,"minor":0,"micro":3,"string":"10.0.3","edition":""},"capabilities":{"core":{"pollinterval":60,"webdav-root":"remote.php/webdav","status":'"$status"'},"dav":{},"files":{"bigfilechunking":false}}}}}' > "$work/ocs/capabilities.json"
        echo '{"ocs":{'"$meta"',"data":{"id":"'"$user"'","display-name":"'"$user"'","email":null}}}' > "$work/ocs/user.json"
        [[ $(id -u) -eq 0 ]] && chown -R www-data:www-data "$work/root" "$work/davlock"
        apache2 -f "$apache_conf" -k start || { cat "$work/apache.err" >&2; exit 1; }
        url="http://127.0.0.1:$port"
        dav="$url/remote.php/dav/files/$user"
        for _ in $(seq 100); do
            curl -s -o /dev/null -u "$user:$password" -X PROPFIND -H "Depth: 0" "$dav/" && break
            sleep 0.1
        done
    fi
}

# Server-side files are made by hand: the test server notices them, Apache needs their owner
# and the client's properties.
server_files_ready() { # kind
    if [[ $1 == test ]]; then
        # A server knows the checksums of what it holds from the upload; files put there by hand
        # are hashed on first sight. One deep listing does that now, so the timed passes measure
        # the client and not the server reading 1 GiB three times for its first listing.
        curl -sS -f -o /dev/null -u "$user:$password" -X PROPFIND -H "Depth: infinity" \
            --data '<?xml version="1.0"?><d:propfind xmlns:d="DAV:" xmlns:velk="http://velk.org/ns"><d:prop><d:getetag/><velk:checksums/></d:prop></d:propfind>' \
            "$dav/"
        return 0
    fi
    [[ $(id -u) -eq 0 ]] && chown -R www-data:www-data "$work/root"
    # Ids and permissions as dead properties, set through the server itself.
    python3 - "$files" "$dav" "$user" "$password" "$parallel" << 'EOF'
import base64, concurrent.futures, http.client, os, sys, threading, urllib.parse
root, dav, user, password, par = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
u = urllib.parse.urlsplit(dav)
auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
paths = []
for d, dirs, fs in os.walk(root):
    rel = os.path.relpath(d, root)
    rel = "" if rel == "." else rel
    paths.append((rel, True))
    paths += [(os.path.join(rel, f), False) for f in fs]
local = threading.local()
def patch(item):
    i, (rel, is_dir) = item
    c = getattr(local, "c", None)
    if c is None:
        c = local.c = http.client.HTTPConnection(u.hostname, u.port)
    perm = "RDNVCK" if is_dir else "WDNV"
    body = ('<?xml version="1.0"?><d:propertyupdate xmlns:d="DAV:" xmlns:oc="http://velk.org/ns"><d:set><d:prop>'
            f'<oc:id>{i + 1:08d}bench</oc:id><oc:permissions>{perm}</oc:permissions></d:prop></d:set></d:propertyupdate>')
    path = u.path + "/" + urllib.parse.quote(rel) + ("/" if is_dir and rel else "")
    c.request("PROPPATCH", path, body, {"Authorization": auth, "Content-Type": "text/xml"})
    r = c.getresponse(); r.read()
    if r.status != 207:
        raise SystemExit(f"PROPPATCH {path}: {r.status}")
with concurrent.futures.ThreadPoolExecutor(par) as ex:
    list(ex.map(patch, enumerate(paths)))
EOF
}

# Runs a command; sets secs (wall time) and rss_kib (peak resident set of the command).
measure() {
    local t0 t1
    t0=$(date +%s%N)
    /usr/bin/time -v -o "$work/time.out" "$@" > "$work/cmd.out" 2> "$work/cmd.err" \
        || { tail -n 5 "$work/cmd.out" >&2; grep -iE "warn|error" "$work/cmd.err" | tail -n 5 >&2; return 1; }
    rss_kib=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$work/time.out")
    cpu=$(awk -F: '/User time|System time/ { s += $2 } END { printf "%.2f", s }' "$work/time.out")
    t1=$(date +%s%N)
    secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
}

report() { # label files bytes
    awk -v l="$1" -v n="$2" -v b="$3" -v s="$secs" -v r="$rss_kib" -v c="$cpu" \
        'BEGIN { printf "%-44s %8.2f s %9.1f files/s %8.1f MB/s  cpu %6.2f s  peak RSS %7.1f MiB\n", l, s, n / s, b / s / 1e6, c, r / 1024 }'
}

# A tree of n files (size bytes each) in folders of per files, below dir.
make_tree() { # dir n per size
    python3 - "$@" << 'EOF'
import os, sys
root, n, per, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
blob = os.urandom(size * min(n, 4096) + 1)
for i in range(n):
    d = os.path.join(root, "d%d" % (i // per // 50), "s%d" % (i // per)) if n // per > 50 else os.path.join(root, "d%d" % (i // per))
    if i % per == 0:
        os.makedirs(d, exist_ok=True)
    off = (i % 4096) * size
    with open(os.path.join(d, "f%d.bin" % i), "wb") as f:
        f.write(blob[off:off + size])
EOF
}

# Sorted "path size" lines of a tree without the journal.
listing() { (cd "$1" && find . -name .DAV -prune -o -type f ! -name '.sync_*' -printf '%P %s\n' | sort); }
same_tree() {
    if ! cmp -s <(listing "$1") <(listing "$2"); then
        echo "trees differ: $1 $2" >&2
        exit 1
    fi
}

# Parallel kept-alive curls: the file list split into $parallel configs, one process each.
curl_parallel() { # get|put folder [target]
    local i p n=0
    for ((i = 0; i < parallel; ++i)); do : > "$work/curl.$i.cfg"; done
    while read -r p; do
        if [[ $1 == get ]]; then
            printf 'url = "%s/%s"\noutput = "%s/%s"\n' "$dav" "$p" "$3" "$p" >> "$work/curl.$((n % parallel)).cfg"
        else
            printf 'upload-file = "%s/%s"\nurl = "%s/%s"\noutput = "/dev/null"\n' "$2" "$p" "$dav" "$p" >> "$work/curl.$((n % parallel)).cfg"
        fi
        n=$((n + 1))
    done < <(cd "$2" && find . -name .DAV -prune -o -type f ! -name '.sync_*' -printf '%P\n' | sort)
    cat > "$work/curl.sh" << EOF
for i in \$(seq 0 $((parallel - 1))); do curl -sS -f -u "$user:$password" -K "$work/curl.\$i.cfg" & done
fail=0; for j in \$(jobs -p); do wait \$j || fail=1; done; exit \$fail
EOF
}

rclone_env() {
    export RCLONE_CONFIG="$work/rclone.conf"
    : > "$RCLONE_CONFIG"
    export RCLONE_CONFIG_BENCH_TYPE=webdav RCLONE_CONFIG_BENCH_URL="$dav" RCLONE_CONFIG_BENCH_VENDOR=other
    export RCLONE_CONFIG_BENCH_USER="$user"
    RCLONE_CONFIG_BENCH_PASS="$(rclone obscure "$password")"
    export RCLONE_CONFIG_BENCH_PASS
}

sync_pass() { # label files bytes local
    # shellcheck disable=SC2086 # DRIVER_WRAP is a command line of its own
    measure ${DRIVER_WRAP:-} "$driver" --min-file-age 0 "$url" "$user" / "$4"
    report "$1" "$2" "$3"
    # The pass without process start and account checks: the engine's own times from its log.
    local post total
    post=$(awk '/Post-Reconcile end/ { v = $(NF - 1) } END { print v + 0 }' "$work/cmd.err")
    total=$(awk '/run took/ { v = $(NF - 1) } END { print v + 0 }' "$work/cmd.err")
    local main sys
    main=$(awk -F': ' '/^main thread CPU ms/ { print $2 }' "$work/cmd.out")
    sys=$(awk -F': ' '/^main thread system CPU ms/ { print $2 }' "$work/cmd.out")
    if ((total > post)); then
        awk -v p="$post" -v t="$total" -v n="$2" -v b="$3" -v m="${main:-0}" -v y="${sys:-0}" \
            'BEGIN { printf "  inside the pass: discovery and reconcile %d ms, propagation %d ms (%.1f files/s, %.1f MB/s); main thread CPU %d ms (%.0f us a file, %d ms of it in the kernel)\n", p, t - p, n * 1000 / (t - p), b / (t - p) / 1e3, m, m * 1000 / n, y }'
    fi
}

# A server with n files in folders of 20 and a local folder that one pass brought in step.
synced_tree() { # kind n
    start_server "$1"
    make_tree "$files" "$2" 20 16
    server_files_ready "$1"
    rm -rf "$work/local" && mkdir -p "$work/local"
    "$driver" --min-file-age 0 "$url" "$user" / "$work/local" > "$work/first.out" 2>&1 \
        || { tail -n 5 "$work/first.out" >&2; exit 1; }
}

small_bytes=$((count * 4096))
large_bytes=$((large_mib * 1024 * 1024))
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); curl $(curl --version | head -1 | cut -d' ' -f2), $(rclone version | head -1)"
echo "small: $count files of 4 KiB; large: one file of $large_mib MiB; parallel transfers: $parallel"

for kind in $servers; do
    echo "--- server: $kind"
    if [[ " $sections " == *" small "* ]]; then
        start_server "$kind"
        make_tree "$files" "$count" 500 4096
        server_files_ready "$kind"
        for ((pass = 0; pass < ${SMALL_PASSES:-1}; ++pass)); do
            rm -rf "$work/local" && mkdir -p "$work/local"
            sync_pass "sync download small" "$count" "$small_bytes" "$work/local"
            same_tree "$files" "$work/local"
            if [[ -n "${BASE_BUILD_DIR:-}" ]]; then
                rm -rf "$work/local" && mkdir -p "$work/local"
                driver="$BASE_BUILD_DIR/bench/syncdriver" sync_pass "sync download small (base)" "$count" "$small_bytes" "$work/local"
                same_tree "$files" "$work/local"
            fi

            rm -rf "$work/curl" && mkdir -p "$work/curl"
            (cd "$files" && find . -name .DAV -prune -o -type d -printf '%P\n') | while read -r d; do mkdir -p "$work/curl/$d"; done
            curl_parallel get "$files" "$work/curl"
            measure bash "$work/curl.sh"
            same_tree "$files" "$work/curl"
            report "curl download small ($parallel kept-alive)" "$count" "$small_bytes"
        done

        if [[ ${SMALL_RCLONE:-1} != 0 ]]; then
            rclone_env
            rm -rf "$work/rclone"
            measure rclone copy --transfers "$parallel" --checkers "$parallel" bench: "$work/rclone"
            same_tree "$files" "$work/rclone"
            report "rclone copy download small" "$count" "$small_bytes"
        fi
        rm -rf "$work/rclone" "$work/local"
        if [[ ${SMALL_UP:-1} != 0 ]]; then
            if [[ $kind == test ]]; then
                start_server "$kind"
                sync_pass "sync upload small" "$count" "$small_bytes" "$work/curl"
                same_tree "$work/curl" "$files"
            fi

            start_server "$kind"
            (cd "$work/curl" && find . -mindepth 1 -type d -printf '%P\n') | while read -r d; do mkdir -p "$files/$d"; done
            server_files_ready "$kind"
            curl_parallel put "$work/curl"
            measure bash "$work/curl.sh"
            same_tree "$work/curl" "$files"
            report "curl upload small ($parallel kept-alive)" "$count" "$small_bytes"

            if [[ ${SMALL_RCLONE:-1} != 0 ]]; then
                start_server "$kind"
                rclone_env
                rm -f "$work/curl"/.sync_*
                measure rclone copy --transfers "$parallel" --checkers "$parallel" "$work/curl" bench:
                same_tree "$work/curl" "$files"
                report "rclone copy upload small" "$count" "$small_bytes"
            fi
        fi
        rm -rf "$work/curl"
    fi

    if [[ " $sections " == *" large "* ]]; then
        start_server "$kind"
        head -c "$large_bytes" /dev/urandom > "$files/large.bin"
        server_files_ready "$kind"
        rm -rf "$work/local" && mkdir -p "$work/local"
        sync_pass "sync download large" 1 "$large_bytes" "$work/local"
        cmp -s "$files/large.bin" "$work/local/large.bin" || { echo "large download differs" >&2; exit 1; }

        measure curl -sS -f -u "$user:$password" -o "$work/large.curl" "$dav/large.bin"
        report "curl download large (one stream)" 1 "$large_bytes"
        rm -f "$work/large.curl"

        rclone_env
        measure rclone copy bench:large.bin "$work/rclone"
        report "rclone copy download large" 1 "$large_bytes"
        rm -rf "$work/rclone"

        if [[ $kind == test ]]; then
            start_server "$kind"
            # A new, empty server: the old journal would read as everything removed there.
            rm -f "$work/local"/.sync_*
            sync_pass "sync upload large (chunked)" 1 "$large_bytes" "$work/local"
            cmp -s "$work/local/large.bin" "$files/large.bin" || { echo "large upload differs" >&2; exit 1; }
        fi

        start_server "$kind"
        measure curl -sS -f -u "$user:$password" -T "$work/local/large.bin" -o /dev/null "$dav/large.bin"
        report "curl upload large (one PUT)" 1 "$large_bytes"

        start_server "$kind"
        rclone_env
        measure rclone copy "$work/local/large.bin" bench:
        report "rclone copy upload large" 1 "$large_bytes"
        rm -rf "$work/local"
    fi

    if [[ " $sections " == *" folders "* ]]; then
        for n in $tree_counts; do
            synced_tree "$kind" "$n"
            # New ETags for every folder, the files stay as they are.
            find "$files" -type d -exec touch {} +
            sync_pass "sync every folder changed ($n files)" "$n" 0 "$work/local"
            grep -q "items done: 0," "$work/cmd.out" || { echo "changed folders made work:" >&2; cat "$work/cmd.out" >&2; exit 1; }
            rclone_env
            measure rclone check --checkers "$parallel" --exclude '.sync_*' "$work/local" bench:
            report "rclone check ($n files)" "$n" 0
        done
        rm -rf "$work/local"
    fi

    if [[ " $sections " == *" unchanged "* ]]; then
        # The process's size without a tree (libraries, account, journal): what a tree of one
        # folder costs, so that the bytes per entry are those that grow with the tree.
        synced_tree "$kind" 20
        sync_pass "sync unchanged (20 files, the fixed cost)" 20 0 "$work/local"
        base_kib=$rss_kib
        n=100000
        synced_tree "$kind" "$n"
        sync_pass "sync unchanged ($n files)" "$n" 0 "$work/local"
        entries=$((n + n / 20 + n / 20 / 50))
        awk -v e="$entries" -v r="$rss_kib" -v b="$base_kib" \
            'BEGIN { printf "  %d entries: peak RSS %.0f B per entry, %.0f B per entry above the fixed %.1f MiB\n", e, r * 1024 / e, (r - b) * 1024 / e, b / 1024 }'
        grep -E "Discovery end|Reconcile end" "$work/cmd.err" | sed 's/^/  /; s/#//g; s/  */ /g'
        rclone_env
        measure rclone check --checkers "$parallel" --exclude '.sync_*' "$work/local" bench:
        report "rclone check ($n files)" "$n" 0
        rm -rf "$work/local"
    fi

    if [[ " $sections " == *" bigfolder "* && $kind == test ]]; then
        start_server "$kind"
        make_tree "$files" "$big_count" "$big_count" 0
        rm -rf "$work/local" && mkdir -p "$work/local"
        # Discovery and the start of propagation alone: the driver ends with the first item done.
        # shellcheck disable=SC2086 # DRIVER_WRAP is a command line of its own
        measure ${DRIVER_WRAP:-} "$driver" --min-file-age 0 --stop-when-propagating "$url" "$user" / "$work/local"
        report "first pass of $big_count entries until propagating" "$big_count" 0
        grep -E "Discovery end|Reconcile end|Post-Reconcile end" "$work/cmd.err" | sed 's/^/  /; s/#//g; s/  */ /g'
        if [[ -n "${BIG_FIRST_ONLY:-}" ]]; then
            rm -rf "$work/local"
            continue
        fi
        rm -rf "$work/local" && mkdir -p "$work/local"
        sync_pass "sync one folder of $big_count entries" "$big_count" 0 "$work/local"
        grep -E "Discovery end|Reconcile end|Post-Reconcile end" "$work/cmd.err" | sed 's/^/  /; s/#//g; s/  */ /g'
        # The second pass: the same folder, nothing changed.
        sync_pass "sync one folder of $big_count entries, unchanged" "$big_count" 0 "$work/local"
        grep -E "Discovery end|Reconcile end|Post-Reconcile end" "$work/cmd.err" | sed 's/^/  /; s/#//g; s/  */ /g'
        rm -rf "$work/local"
    fi
done
stop_server
