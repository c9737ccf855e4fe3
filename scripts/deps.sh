#!/bin/sh
# Installs the Debian packages the twin needs to build and test, and only
# those that are missing, so a second run costs one dpkg query.
set -eu

# clang-14 and its runtimes (sanitizers and libFuzzer) build the sanitizer and
# fuzz build; llvm-14 brings llvm-symbolizer for readable sanitizer reports;
# chromium runs the browser view's tests; Debian's python3 with pytest and
# pytest-xdist runs the pytest plugin's.
PACKAGES="g++ cmake make git pkg-config libboost1.81-dev libssl-dev zlib1g-dev \
libhowardhinnant-date-dev libgtest-dev libgmock-dev \
clang-14 libclang-rt-14-dev llvm-14 \
chromium \
python3-venv python3-setuptools python3-wheel python3-pytest python3-pytest-xdist"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done

# The browser tests run on Node.js and npm; a machine that has them from
# elsewhere keeps them.
if ! command -v node >/dev/null 2>&1; then missing="$missing nodejs"; fi
if ! command -v npm >/dev/null 2>&1; then missing="$missing npm"; fi

[ -z "$missing" ] && exit 0

echo "deps: installing$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
