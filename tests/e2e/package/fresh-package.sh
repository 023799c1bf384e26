#!/usr/bin/env bash
# Assembles a package from the build and starts its encoder as a new user
# would, without a screen (message boxes then go to standard error): the
# window opens with no error, and its delimiter pairs are the built-in ones.
# usage: fresh-package.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zuvo-package-XXXXXX") || exit 1
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL [package]: $*" >&2; exit 1; }

pkg="$work/My Site (cópia)"
"$src/scripts/package" "$build" "$pkg" >/dev/null 2>"$work/package.err" || { cat "$work/package.err" >&2; fail "package"; }
[ -x "$pkg/ZuvoEncoder" ] || fail "no ZuvoEncoder in the package"
[ -f "$pkg/config.ini" ] || fail "no config.ini beside ZuvoEncoder"
before=$(cat "$pkg/config.ini")

# Started from another folder; it runs until it is asked to close.
(cd "$work" && exec env QT_QPA_PLATFORM=offscreen HOME="$work" "$pkg/ZuvoEncoder") >"$work/out" 2>"$work/err" &
pid=$!
sleep 3
kill -0 "$pid" 2>/dev/null || { cat "$work/err" >&2; fail "ZuvoEncoder ended by itself"; }
kill -TERM "$pid"
wait "$pid"
pid=
if grep -v -e 'XDG_RUNTIME_DIR' -e 'propagateSizeHints' "$work/err" | grep -q .; then
    cat "$work/err" >&2
    fail "ZuvoEncoder reported something at start"
fi
[ "$(cat "$pkg/config.ini")" = "$before" ] || fail "config.ini changed by a start without edits"
echo "ok [package]"
