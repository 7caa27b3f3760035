#!/usr/bin/env bash
# The shell blocks of README.md and docs/*.md that are marked runnable (a
# fence opened with "```sh runnable") run as written: the blocks of each
# page in their order, under bash -e, in a scratch folder of their own.
# The folder holds what scripts/demo.sh leaves (out/catalogue.db with
# cr_tb loaded, out/book.html) and links to the repository's examples/
# and scripts/; the dbutil under test comes first on PATH.
# Usage: bash tests/doc_examples.sh SOURCE_DIR TOOLS_DIR
set -uo pipefail
root=$(cd "$1" && pwd)
tools=$(cd "$2" && pwd)
work=$(mktemp -d)
# A block that failed after it started nginx leaves it running: stopped here.
cleanup() {
  local pidfile
  for pidfile in "$work"/*/*/nginx.pid; do
    [[ -f $pidfile ]] && kill -TERM "$(cat "$pidfile")" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
export PATH="$tools:$PATH"

failures=0
blocks=0
pages=0
for doc in "$root/README.md" "$root"/docs/*.md; do
  count=$(grep -c '^```sh runnable$' "$doc")
  ((count > 0)) || continue
  name=$(basename "$doc" .md)
  dir=$work/$name
  mkdir -p "$dir/out"
  ln -s "$root/examples" "$root/scripts" "$dir/"
  # What the demo leaves: its import exits 1 for the sample's planted
  # duplicate.
  (
    cd "$dir" || exit 1
    dbutil import out/catalogue.db examples/catalogue --quiet >/dev/null 2>&1
    (($? == 1)) && dbutil csv out/catalogue.db cr_tb examples/cr_tb.csv >/dev/null 2>&1 &&
      dbutil book out/catalogue.db -o out/book.html
  ) || { echo "FAIL: $name: the demo's catalogue cannot be made"; failures=$((failures + 1)); continue; }
  script=$(awk '/^```sh runnable$/ { inside = 1; next } /^```/ { inside = 0; next } inside' "$doc")
  start=$SECONDS
  if (cd "$dir" && bash -e -o pipefail -c "$script") >"$dir.log" 2>&1; then
    echo "doc_examples: ${doc#"$root"/}: $count blocks ran as written ($((SECONDS - start)) s)"
  else
    echo "FAIL: ${doc#"$root"/}: its runnable blocks stopped:"
    sed 's/^/  /' "$dir.log" | tail -n 30
    failures=$((failures + 1))
  fi
  blocks=$((blocks + count))
  pages=$((pages + 1))
done
((blocks > 0)) || { echo "FAIL: no runnable block found"; exit 1; }
if ((failures)); then
  echo "doc_examples: $failures of $pages pages failed"
  exit 1
fi
echo "doc_examples: $blocks runnable blocks of $pages pages ran as written"
