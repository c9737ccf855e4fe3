#!/bin/sh
# Runs the test helpers' own tests against the twin in the build folder $1:
# the pytest plugin (installed into a venv of Debian's python3 there, since
# that python refuses plain pip installs) and the Node helper (no install).
set -eu

BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
VENV="$BUILD/clients-venv"

export VEK_TWIN_BIN="$BUILD/vek-twin"
[ -x "$VEK_TWIN_BIN" ] || { echo "test-clients: no twin at $VEK_TWIN_BIN (build first)" >&2; exit 1; }

# Debian's python3 carries pytest and pytest-xdist; the venv sees them.
# The package is installed from a copy in the build folder: a build writes
# build/ and an egg-info folder beside the sources, and the checkout may be
# read-only.
[ -x "$VENV/bin/python" ] || /usr/bin/python3 -m venv --system-site-packages "$VENV"
SRC="$BUILD/clients-python"
rm -rf "$SRC"
mkdir -p "$SRC"
(cd "$ROOT/clients/python" && tar -c --exclude=build --exclude='*.egg-info' --exclude=__pycache__ .) | tar -x -C "$SRC"
"$VENV/bin/pip" install --quiet --no-deps --no-build-isolation --no-index "$SRC"

cd "$ROOT"
"$VENV/bin/python" -m pytest -p no:cacheprovider -q clients/python/tests
node --test clients/node/test/
