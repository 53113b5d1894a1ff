#!/usr/bin/env bash
# Runs a command inside a private D-Bus session that holds an unlocked GNOME
# Keyring in a temporary HOME, so Secret Service tests never meet a user's
# keyring. The session, the keyring daemon and the folder end with the command.
set -euo pipefail
work=$(mktemp -d /tmp/kavrin-keyring.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/run"
export HOME="$work" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
unset DISPLAY WAYLAND_DISPLAY
# dbus-daemon warns that it may not raise its fd limit; that is harmless here.
dbus-run-session -- bash -c '
  set -uo pipefail
  # In the foreground, so it ends with this shell; with no output of its own,
  # so it can never hold the caller'\''s pipes open.
  printf "kavrin-test-keyring" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >/dev/null 2>&1 &
  keyring=$!
  trap "kill $keyring 2>/dev/null; wait $keyring 2>/dev/null" EXIT
  # Wait until it owns the service name: a call before that would start a
  # second, locked daemon through bus activation.
  ready=0
  for _ in $(seq 400); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
      ready=1
      break
    fi
    sleep 0.05
  done
  if [ "$ready" != 1 ]; then
    echo "with-test-keyring: gnome-keyring-daemon did not start" >&2
    exit 1
  fi
  "$@"' keyring "$@" 2> >(grep -v "Failed to set fd limit" >&2)
