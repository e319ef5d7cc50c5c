#!/usr/bin/env bash
# Runs the given program inside a private D-Bus session with its own GNOME Keyring daemon,
# whose keyring files live in a scratch folder removed afterwards. The login keyring is created
# and unlocked with a one-off random password. Exits 77 (skipped) only when the keyring daemon
# cannot start on this machine.
set -euo pipefail
scratch="$(mktemp -d /tmp/kelto-keyring-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/run" "$scratch/data/keyrings"
chmod 700 "$scratch/run"
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/config"
unset DBUS_SESSION_BUS_ADDRESS
# The daemon leaves with the session bus when dbus-run-session ends.
exec dbus-run-session -- bash -c '
  head -c 24 /dev/urandom | base64 | tr -d "\n" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null || {
    echo "SKIP: gnome-keyring-daemon cannot start here"; exit 77; }
  exec "$@"' with-keyring "$@"
