# shellcheck shell=bash
# qn_failed_test_ends BUILD_DIR [LINES]: after a failed ctest run in BUILD_DIR, the last LINES (40) lines of
# each failed test's output once more, so that the end of a stage's log, which is what a reader of a CI
# run sees first, says why each failed and not only which.
qn_failed_test_ends() {
  local dir=$1/Testing/Temporary lines=${2:-40} name
  [ -s "$dir/LastTestsFailed.log" ] || return 0
  while IFS= read -r name; do
    name=${name#*:}
    echo "=== $name failed; the end of its output:"
    awk -v test="$name" -v keep="$lines" '
      /^[0-9]+\/[0-9]+ Test: / { mine = ($3 == test); next }
      mine && /^Output:$/ { getline; taking = 1; n = 0; next }
      # The marker ends the output, on a line of its own or after output without a last newline.
      taking && /<end of output>$/ { sub(/<end of output>$/, ""); if ($0 != "") kept[n++] = $0; taking = 0 }
      taking { kept[n++] = $0 }
      END { for (i = (n > keep ? n - keep : 0); i < n; i++) print kept[i] }' "$dir/LastTest.log"
  done <"$dir/LastTestsFailed.log"
}
