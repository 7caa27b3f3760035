#!/usr/bin/env bash
# Makes docs/tool.md's pictures of the song book from the shipped sample
# catalogue (examples/catalogue): OUT_DIR/book-cover.png, the book's first
# page as a browser shows it, and OUT_DIR/book-page.png, its first page of
# titles as printed (A4 to PDF, 75 dpi). Headless Chromium draws both. The
# tool is built in build/demo as the demo builds it, unless DBUTIL names a
# built dbutil. Either picture is replaced only once it has been made.
#
# Usage: bash scripts/book-images.sh [OUT_DIR]   (default docs)
#   DBUTIL=PATH   the dbutil to use
set -euo pipefail
source "$(dirname "$0")/lib/arguments.sh"
read_script_arguments "$0" 1 "$@"
cd "$(dirname "$0")/.."
out=${script_args[0]:-docs}
[[ $out != -* ]] || out=./$out  # a name after "--" that looks like an option

bash scripts/install-deps.sh base book
tool=${DBUTIL:-}
if [[ -z $tool ]]; then
  cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DDBUTIL_BUILD_TESTS=OFF >/dev/null
  cmake --build build/demo -j "$(nproc)" >/dev/null
  tool=build/demo/tools/dbutil
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The sample holds a duplicate that the import refuses: exit status 1.
status=0
"$tool" import "$work/catalogue.db" examples/catalogue --quiet >/dev/null 2>&1 || status=$?
if ((status > 1)); then
  echo "book-images: dbutil import examples/catalogue failed with status $status" >&2
  exit 1
fi
"$tool" book "$work/catalogue.db" -o "$work/book.html"

# A profile of its own, nothing fetched; as root only without the sandbox.
browser=(timeout -k 10 120 chromium --headless --disable-gpu --no-first-run --disable-background-networking
  --disable-component-update --disable-sync --hide-scrollbars "--user-data-dir=$work/profile")
[[ $(id -u) -ne 0 ]] || browser+=(--no-sandbox)
"${browser[@]}" --window-size=794,1123 "--screenshot=$work/cover.png" "file://$work/book.html" >/dev/null 2>&1
"${browser[@]}" --no-pdf-header-footer "--print-to-pdf=$work/book.pdf" "file://$work/book.html" >/dev/null 2>&1

# The first page whose running heading names a part of the titles: after
# the cover and the contents.
page=$(pdftotext -layout "$work/book.pdf" - | awk -v RS='\f' '
  { n = split($0, lines, "\n"); first = ""
    for (i = 1; i <= n && first == ""; i++) if (lines[i] ~ /[^ ]/) first = lines[i]
    if (NR > 1 && first !~ /Contents/) { print NR; exit } }')
if [[ -z $page ]]; then
  echo "book-images: the printed book has no page of titles" >&2
  exit 1
fi
pdftoppm -png -r 75 -f "$page" -l "$page" -singlefile "$work/book.pdf" "$work/page"

mkdir -p -- "$out"
for picture in cover page; do
  if [[ $(head -c 8 "$work/$picture.png" | od -An -tx1 | tr -d ' \n') != 89504e470d0a1a0a ]]; then
    echo "book-images: $picture.png is not a PNG picture" >&2
    exit 1
  fi
  cp "$work/$picture.png" "$out/.book-$picture.png.new"
  mv -f "$out/.book-$picture.png.new" "$out/book-$picture.png"
done
echo "book-images: $out/book-cover.png and $out/book-page.png (page $page of the printed book)"
