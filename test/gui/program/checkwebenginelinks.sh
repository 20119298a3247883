#!/bin/sh
# checkwebenginelinks.sh MODULE FILE...
# Fails when any FILE needs, directly or through the libraries it needs, a library of the web
# engine (WebEngine, Quick, Qml), or when MODULE does not.
pattern='libQt5(WebEngine|Quick|Qml)[A-Za-z]*\.so'
module=$1
shift
status=0
if ! ldd "$module" | grep -Eq "$pattern"; then
    echo "FAIL: $module does not need the web engine; the check cannot see it"
    status=1
fi
for file in "$@"; do
    if ! ldd "$file" >/dev/null 2>&1; then
        echo "FAIL: ldd cannot read $file"
        status=1
        continue
    fi
    found=$(ldd "$file" | grep -Eo "$pattern" | sort -u | tr '\n' ' ')
    if [ -n "$found" ]; then
        echo "FAIL: $file needs $found"
        status=1
    else
        echo "ok: $file"
    fi
done
exit $status
