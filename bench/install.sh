#!/bin/sh
# Installs wrk and nginx from Debian when they are missing, without letting
# the nginx package start (or enable) a system service: a policy-rc.d that
# answers 101 ("action forbidden") is in place for the duration of apt-get,
# and RUNLEVEL=1 keeps invoke-rc.d quiet on systems without one.
# Exit status 0 when both tools are usable afterwards, 1 otherwise.
set -u

missing=""
command -v wrk >/dev/null 2>&1 || missing="$missing wrk"
[ -x /usr/sbin/nginx ] || command -v nginx >/dev/null 2>&1 || missing="$missing nginx-light"
[ -z "$missing" ] && exit 0

echo "bench: installing$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

POLICY=/usr/sbin/policy-rc.d
placed=0
if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null &&
    $SUDO chmod 755 "$POLICY" && placed=1
fi
cleanup() { [ "$placed" = 1 ] && $SUDO rm -f "$POLICY"; }
trap cleanup EXIT
trap 'exit 1' INT TERM

export DEBIAN_FRONTEND=noninteractive RUNLEVEL=1
rc=0
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 \
  apt-get install -y -qq --no-install-recommends $missing >/dev/null 2>&1 || {
  $SUDO apt-get update -qq >/dev/null 2>&1
  # shellcheck disable=SC2086
  $SUDO env DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 \
    apt-get install -y -qq --no-install-recommends $missing || rc=1
}
# Belt and braces: should a service have started anyway, stop it; the
# benchmark runs its own nginx on a private configuration.
if [ -f /run/nginx.pid ]; then
  $SUDO kill "$(cat /run/nginx.pid)" 2>/dev/null || true
fi
command -v wrk >/dev/null 2>&1 || rc=1
[ -x /usr/sbin/nginx ] || command -v nginx >/dev/null 2>&1 || rc=1
exit $rc
