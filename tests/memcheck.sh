#!/usr/bin/env bash
# One compression and one decompression of a real movie, in each compressed
# form, and a salvage of it cut short, under valgrind:
# any memory error or leak fails the check.
# Usage: tests/memcheck.sh [BINARY]   (default build/swfflip)
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$(realpath "${1:-build/swfflip}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
export TMPDIR="$work/tmp"
memcheck=(valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect)

cp tests/fixtures/movie-uncompressed.swf "$work/plain.swf"
"${memcheck[@]}" "$binary" -c "$work/plain.swf" "$work/packed.swf"
"${memcheck[@]}" "$binary" -d "$work/packed.swf" "$work/again.swf"
cmp "$work/plain.swf" "$work/again.swf"
"${memcheck[@]}" "$binary" -z -c "$work/plain.swf" "$work/lzma.swf"
"${memcheck[@]}" "$binary" -z -d "$work/lzma.swf" "$work/again-lzma.swf"
cmp "$work/plain.swf" "$work/again-lzma.swf"
# A cut movie salvaged: status 2, where valgrind's errors give 1.
head -c 3000 "$work/packed.swf" > "$work/cut.swf"
status=0
"${memcheck[@]}" "$binary" -d --salvage "$work/cut.swf" "$work/kept.swf" || status=$?
[ "$status" -eq 2 ] || { echo "salvage ended with status $status"; exit 1; }
[ -z "$(ls -A "$work/tmp")" ] || { echo "work file left behind"; exit 1; }
echo "memcheck: compress, decompress and salvage, zlib and LZMA, clean under valgrind"
