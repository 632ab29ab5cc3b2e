#!/usr/bin/env bash
# CTest over a small project of its own: a browser test whose cases cannot run here (the window
# page without an X display) is reported skipped, not passed; a file with a failing case beside a
# skipped one fails; scripts/skipped-tests names each skipped test with what it lacked (a
# GoogleTest's skip message too) and exits 1.
set -euo pipefail
src=${1:?usage: skips_test.sh <source dir> <node>}
node=${2:?usage: skips_test.sh <source dir> <node>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/mixed.test.mjs" <<'EOF'
import { describe, it } from 'node:test';
describe('runs', () => { it('fails', () => { throw new Error('a real failure'); }); });
describe('cannot run', { skip: 'user namespaces are not allowed here' }, () => { it('x', () => {}); });
EOF
cat >"$work/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(skips NONE)
enable_testing()
add_test(NAME window_page COMMAND env -u DISPLAY SORVANTI_BINARY_DIR=$work
  $node $src/tests/e2e/run.mjs $src/tests/e2e/window_page.test.mjs)
add_test(NAME mixed COMMAND $node $src/tests/e2e/run.mjs $work/mixed.test.mjs)
add_test(NAME gtest_skip COMMAND printf "[ RUN      ] Archive.Seven\\\\nx.cpp:47: Skipped\\\\n7zz not installed\\\\n[  SKIPPED ] Archive.Seven (0 ms)\\\\n")
set_tests_properties(window_page mixed PROPERTIES SKIP_RETURN_CODE 77)
set_tests_properties(gtest_skip PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
EOF
cmake -S "$work" -B "$work/b" >/dev/null
ctest --test-dir "$work/b" --output-junit Testing/Temporary/junit.xml >"$work/ctest.out" 2>&1 || true

fail() { echo "FAIL: $*"; cat "$work/ctest.out"; exit 1; }
grep -Eq 'window_page .*Skipped' "$work/ctest.out" || fail "the window page without a display was not reported skipped"
grep -Eq 'mixed .*Failed' "$work/ctest.out" || fail "a file with a failing case was not reported failed"
grep -Eq 'gtest_skip .*Skipped' "$work/ctest.out" || fail "the GoogleTest skip was not reported skipped"

status=0
"$src/scripts/skipped-tests" "$work/b" >"$work/skipped.out" || status=$?
cat "$work/skipped.out"
[ "$status" -eq 1 ] || fail "scripts/skipped-tests exited $status, not 1"
grep -q '^window_page: no X display' "$work/skipped.out" || fail "window_page's missing display not named"
grep -q '^gtest_skip: 7zz not installed$' "$work/skipped.out" || fail "the GoogleTest's reason not named"
if grep -q '^mixed' "$work/skipped.out"; then fail "the failed test listed as skipped"; fi
echo "PASS"
