#!/bin/sh
# Runs a command in a D-Bus session of its own whose Secret Service is a gnome-keyring unlocked
# with a throwaway password, every file of it in a scratch home that goes at the end. Without
# those programs the command runs at once with QUOR_KEYRING_MISSING naming what is missing. With
# QUOR_KEYRING_NONE=1 the session has no Secret Service running (one could still be activated).
missing=
for program in dbus-run-session gnome-keyring-daemon; do
    command -v "$program" >/dev/null 2>&1 || missing="$missing $program"
done
if [ -n "$missing" ]; then
    QUOR_KEYRING_MISSING="$missing" exec "$@"
fi

scratch=$(mktemp -d) || exit 1
mkdir -m 700 "$scratch/run"
status=0
HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run" QUOR_KEYRING_SESSION=1 \
    dbus-run-session -- sh -c '
        keyring=
        if [ "$QUOR_KEYRING_NONE" != 1 ]; then
            printf pass | gnome-keyring-daemon --foreground --unlock --components=secrets \
                >/dev/null 2>&1 &
            keyring=$!
        fi
        "$@"
        status=$?
        if [ -n "$keyring" ]; then
            kill "$keyring" 2>/dev/null
            wait "$keyring" 2>/dev/null
        fi
        exit $status' sh "$@" 2>&1 || status=$?
rm -rf "$scratch"
exit $status
