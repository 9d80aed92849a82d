#!/bin/sh
# Runs a command inside a private D-Bus session that has its own unlocked
# gnome-keyring, with folders of its own: nothing of the user's desktop
# session or keyrings is reached.
set -eu
dir=$(mktemp -d /tmp/tamrix-keyring-XXXXXX)
trap 'rm -rf "$dir"' EXIT INT TERM
export HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache"
export XDG_RUNTIME_DIR="$dir/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- sh -c '
  printf "%s" tamrix-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # Nothing may ask for the service before this daemon holds its name, or
  # the bus would start a second, locked one.
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    i=$((i + 1))
    if [ "$i" -gt 200 ]; then echo "gnome-keyring did not start" >&2; exit 1; fi
    sleep 0.05
  done
  "$@"' sh "$@"
