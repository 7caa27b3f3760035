#!/usr/bin/env bash
# Builds dbutil and turns the sample catalogue into a database.
# Usage: bash scripts/demo.sh [DB]   (default out/catalogue.db)
set -euo pipefail
cd "$(dirname "$0")/.."

db=${1:-out/catalogue.db}
build=build/demo

bash scripts/install-deps.sh base
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDBUTIL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
tool=$build/tools/dbutil

mkdir -p "$(dirname "$db")"
rm -f "$db" "$db-journal"

# The import exits 1 when a file was refused or failed; the sample holds a
# deliberate duplicate, so 1 is expected here. Anything else stops the demo.
import() {
  local status=0
  "$tool" import "$db" "$@" --quiet >/dev/null || status=$?
  if ((status > 1)); then
    echo "demo: dbutil import $* failed with status $status" >&2
    exit "$status"
  fi
}

echo "== dbutil import $db examples/catalogue   (Big5 and UTF-8 files, each read as its bytes say)"
import examples/catalogue
echo "== dbutil csv $db cr_tb examples/cr_tb.csv"
"$tool" csv "$db" cr_tb examples/cr_tb.csv

echo "== a few stored songs"
sqlite3 -header -column "$db" \
  "select SID, N, A, TYPE, YN, YNINT, J, L from song_tb order by SID limit 8"
echo "== rows: $(sqlite3 "$db" 'select count(*) from song_tb') songs," \
  "$(sqlite3 "$db" 'select count(*) from singer_tb') singers," \
  "$(sqlite3 "$db" 'select count(*) from cr_tb') cr_tb rows"
echo "== dbutil get $db song_tb 20001 N"
"$tool" get "$db" song_tb 20001 N
echo "== dbutil stats $db"
"$tool" stats "$db"
echo "== dbutil list $db --sort book --limit 10"
"$tool" list "$db" --sort book --limit 10 --format table
book=$(dirname "$db")/book.html
echo "== dbutil book $db -o $book"
"$tool" book "$db" -o "$book"
echo "== dbutil check examples/broken   (files with planted faults: exit status 1 expected)"
status=0
"$tool" check examples/broken || status=$?
if ((status != 1)); then
  echo "demo: dbutil check examples/broken ended with status $status, not 1" >&2
  exit 1
fi
echo "demo: done, database in $db, song book in $book (open it in a browser and print it)"
