#!/usr/bin/env bash
# Builds dbutil and turns the sample catalogue into a database: imports
# examples/catalogue, loads examples/cr_tb.csv, shows a few songs and the
# figures, writes the song book beside the database and checks the files
# of examples/broken. DB is replaced when it exists.
#
# Usage: bash scripts/demo.sh [DB]   (default out/catalogue.db)
set -euo pipefail
source "$(dirname "$0")/lib/arguments.sh"
read_script_arguments "$0" 1 "$@"
cd "$(dirname "$0")/.."

db=${script_args[0]:-out/catalogue.db}
[[ $db != -* ]] || db=./$db  # a name after "--" that looks like an option
build=build/demo

bash scripts/install-deps.sh base
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDBUTIL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
tool=$build/tools/dbutil

mkdir -p -- "$(dirname -- "$db")"
rm -f -- "$db" "$db-journal"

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
"$tool" list "$db" --limit 8 --format table --columns sid,title,singer,type,YN,YNINT,J,lang
echo "== rows: $(sqlite3 "$db" 'select count(*) from song_tb') songs," \
  "$(sqlite3 "$db" 'select count(*) from singer_tb') singers," \
  "$(sqlite3 "$db" 'select count(*) from cr_tb') cr_tb rows"
echo "== dbutil get $db song_tb 20001 N"
"$tool" get "$db" song_tb 20001 N
echo "== dbutil stats $db"
"$tool" stats "$db"
echo "== dbutil list $db --sort book --limit 10"
"$tool" list "$db" --sort book --limit 10 --format table
book=$(dirname -- "$db")/book.html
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
echo "demo: the tool is $PWD/$tool; to run it as dbutil: export PATH=\"$PWD/$(dirname "$tool"):\$PATH\""
