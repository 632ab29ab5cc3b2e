#!/usr/bin/env bash
# Runs scripts/setup with Debian 12's own Node.js 18 first on PATH and checks that it stops
# before installing anything, in one line that names the Node.js to install.
#
# Debian's node is fetched with `apt-get download` and unpacked into a temporary folder. It loads
# some of its built-in modules from fixed paths under /usr/share/nodejs (packages node-acorn,
# node-cjs-module-lexer, node-undici), so the run happens in a private mount namespace that lays
# the unpacked /usr/share over the machine's own; nothing outside the namespace changes.
# Exit 77 (skipped) only when the packages cannot be fetched.
set -euo pipefail
src=${1:?usage: node18_test.sh <source dir>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

version=$(apt-cache madison nodejs 2>/dev/null | awk -F'|' '{gsub(/ /, "", $2); print $2}' | grep -E '^18\..*deb12' | head -1 || true)
if [ -z "$version" ]; then
  echo "SKIP: no Debian 12 nodejs 18 in the apt lists (apt-get update?)"
  exit 77
fi
if ! apt-get download -q "nodejs=$version" "libnode108=$version" node-acorn node-cjs-module-lexer node-undici \
     >fetch.log 2>&1; then
  cat fetch.log
  echo "SKIP: the Debian Node.js $version packages cannot be fetched"
  exit 77
fi
for deb in *.deb; do dpkg -x "$deb" root; done

# Everything below runs inside the namespace: Node 18 first on PATH, its library beside it.
cat >inside.sh <<INSIDE
set -uo pipefail
mount -t overlay overlay -o lowerdir=$work/root/usr/share:/usr/share /usr/share || exit 90
export PATH=$work/root/usr/bin:\$PATH LD_LIBRARY_PATH=$work/root/usr/lib/x86_64-linux-gnu
node --version >$work/node-version || exit 91
cd "$src"
scripts/setup >$work/out 2>&1
echo \$? >$work/rc
INSIDE
if [ "$(id -u)" -eq 0 ]; then ns=(unshare -m); else ns=(unshare -r -m); fi
"${ns[@]}" bash inside.sh || { echo "FAIL: could not run Node 18 in a mount namespace (exit $?)"; exit 1; }

fail=0
echo "node: $(cat node-version)"
echo "setup said:"; cat out
[ "$(cat node-version)" = "v${version%%+*}" ] || { echo "FAIL: the node run is not Debian's $version"; fail=1; }
[ "$(cat rc)" != 0 ] || { echo "FAIL: setup succeeded with Node 18"; fail=1; }
[ "$(wc -l <out)" = 1 ] || { echo "FAIL: setup said more than one line"; fail=1; }
grep -q "Node.js 20.19+ or 22.12+ is needed (found: v18" out || { echo "FAIL: the line does not say what is needed"; fail=1; }
grep -q "install Node.js 22" out || { echo "FAIL: the line does not say what to install"; fail=1; }
exit $fail
