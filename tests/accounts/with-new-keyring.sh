#!/bin/sh
# Runs a command under a display of its own (Xvfb) and a private D-Bus
# session whose Secret Service the bus starts on demand, as on a desktop
# with no keyring running: gnome-keyring with no collection yet, so storing
# a credential opens a prompt on the display that nobody answers. Nothing of
# the user's desktop, bus or keyrings is reached.
set -eu
dir=$(mktemp -d /tmp/tamrix-newkeyring-XXXXXX)
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM
export HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache"
export XDG_RUNTIME_DIR="$dir/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY
mkfifo "$dir/display"
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 800x600x24 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
# Xvfb writes its display number once it accepts clients.
read -r display <"$dir/display" || { cat "$dir/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"
dbus-run-session -- sh -c '
  # The bus starts the keyring the way a first libsecret call would; waiting
  # for it here keeps its start-up out of the test.
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.StartServiceByName string:org.freedesktop.secrets uint32:0 >/dev/null
  "$@"' sh "$@"
