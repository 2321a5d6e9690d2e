#!/usr/bin/env bash
# Compiles a file of lock faults with clang's lock checks and passes when the
# compiler reports exactly the faults marked in it: each line after a comment
# "// expect: TEXT" must draw an error containing TEXT, and no other line may
# draw one. Exits 77 (skipped) where the clang is missing.
# Usage: lock_order_check.sh CLANG SOURCE_DIR FILE FLAG...
set -uo pipefail
clang=$1 source_dir=$2 file=$3
shift 3
if [ ! -x "$clang" ]; then
  echo "lock_order_check: no clang here ($clang): skipped"
  exit 77
fi

out=$("$clang" -std=c++2b -fsyntax-only -I"$source_dir/src" \
  -include "$source_dir/compat/expected.h" -include "$source_dir/compat/source_location.h" \
  "$@" "$file" 2>&1)
status=$?
if [ "$status" -eq 0 ]; then
  echo "lock_order_check: $file compiled without an error; its faults went unseen"
  exit 1
fi

# "LINE TEXT" for every expectation, and "LINE TEXT" for every error drawn.
expected=$(grep -n '// expect: ' "$file" | sed -E 's/^([0-9]+):.*\/\/ expect: /\1 /' |
  awk '{ $1 = $1 + 1; print }')
reported=$(grep -E "^[^:]+:[0-9]+:[0-9]+: error: " <<<"$out" |
  sed -E 's/^[^:]+:([0-9]+):[0-9]+: error: /\1 /')
if [ -z "$expected" ]; then
  echo "lock_order_check: $file marks no fault"
  exit 1
fi

failed=0
while read -r line text; do
  if ! grep -qF -- "$text" <<<"$(awk -v l="$line" '$1 == l' <<<"$reported")"; then
    echo "lock_order_check: line $line drew no error \"$text\""
    failed=1
  fi
done <<<"$expected"
while read -r line text; do
  if ! awk -v l="$line" '$1 == l { found = 1 } END { exit !found }' <<<"$expected"; then
    echo "lock_order_check: unexpected error on line $line: $text"
    failed=1
  fi
done <<<"$reported"
if [ "$failed" -ne 0 ]; then
  echo "--- the compiler said:"
  echo "$out"
  exit 1
fi
echo "lock_order_check: $(wc -l <<<"$expected") faults reported as marked"
