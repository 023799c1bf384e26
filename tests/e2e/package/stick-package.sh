#!/usr/bin/env bash
# The package as users carry it:
# - two sites made by scripts/package have ProjectIDs of their own, and a
#   package made again in its folder keeps its own;
# - the package holds plain files only: a plain `cp -r` puts it on a stick (an
#   exFAT or FAT image mounted through FUSE when this machine can, else a plain
#   folder), where its PHP start page works, and the live copy of a server's
#   data made from that stick, whose files have no modes, is private;
# - the same package read-only (a read-only bind mount when we are root, its
#   modes otherwise) and run by another user (when we are root) serves its
#   start page, with its log in the user's ##TEMP##.
# usage: stick-package.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zuvo stick $(printf '\303\274')-XXXXXX") || exit 1
user=zuvo-e2e
zpid="" loopdev="" mounted=""
cleanup() {
    [ -n "$zpid" ] && kill -KILL "$zpid" 2>/dev/null
    [ -n "$zpid" ] && wait "$zpid" 2>/dev/null
    case "$mounted" in
        exfat) umount "$work/stick" 2>/dev/null ;;
        fat) fusermount -u "$work/stick" 2>/dev/null ;;
    esac
    [ -n "$loopdev" ] && losetup -d "$loopdev" 2>/dev/null
    chmod -R u+w "$work" 2>/dev/null
    rm -rf -- "$work"
}
trap cleanup EXIT
fail() { echo "FAIL [stick]: $*" >&2; exit 1; }
say() { echo "stick: $*"; }

# A TCP port on 127.0.0.1 that nothing listens on.
free_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 12000))  # below the range of outgoing ports
        (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
    done
}
project_id() { sed -n 's/^ProjectID=\(.*\)$/\1/p' "$1" | tr -d '\r'; }

# 1. Two sites, and one made again.
"$src/scripts/package" "$build" "$work/Site A" >/dev/null 2>"$work/package.err" || { cat "$work/package.err" >&2; fail "package A"; }
"$src/scripts/package" "$build" "$work/Site B" >/dev/null 2>"$work/package.err" || { cat "$work/package.err" >&2; fail "package B"; }
idA=$(project_id "$work/Site A/http.ini")
idB=$(project_id "$work/Site B/http.ini")
[ -n "$idA" ] && [ -n "$idB" ] || fail "no ProjectID in the packages' http.ini"
[ "$idA" != "$idB" ] || fail "two packages have the same ProjectID $idA"
[ "$idA" != "$(project_id "$src/sample/http.ini")" ] || fail "the package has the sample's ProjectID"
"$src/scripts/package" "$build" "$work/Site A" >/dev/null 2>"$work/package.err" || { cat "$work/package.err" >&2; fail "package A again"; }
[ "$(project_id "$work/Site A/http.ini")" = "$idA" ] || fail "package A made again has another ProjectID"
say "ProjectIDs $idA and $idB"
links=$(find "$work/Site A" -type l)
[ -z "$links" ] || fail "symbolic links in the package: $links"

# 2. Zuvo runs: as the user or through a wrapper, with its own home, runtime and temporary folders.
home="$work/home" tmp="$work/tmp" run="$work/run"
mkdir -p "$home" "$tmp" "$run"
chmod 700 "$tmp" "$run"
# Sets the package's web port, and turns its mail server off (its fixed port may be taken).
use_port() {
    sed -e "/^\[WebServer\]/,/^\[/s/^Port=.*/Port=$2/" -e "/^\[SMTP\]/,/^\[/s/^Start=1/Start=0/" "$1/http.ini" >"$work/http.ini.new" &&
        cp "$work/http.ini.new" "$1/http.ini" || fail "cannot set the port in $1/http.ini"
}
start_zuvo() {  # output file, package, wrapper words...
    local out=$1 pkg=$2
    shift 2
    "$@" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" TMPDIR="$tmp" XDG_RUNTIME_DIR="$run" \
        LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen "$pkg/Zuvo" >"$out" 2>&1 &
    zpid=$!
}
# The start page (the guest book, PHP with SQLite) until it answers 200; 60 s at most.
start_page() {
    local code=""
    rm -f "$work/page"
    for _ in $(seq 1 120); do
        code=$(curl -s --max-time 60 -o "$work/page" -w '%{http_code}' "http://127.0.0.1:$1/" || true)
        [ "$code" = 200 ] && grep -q "entries in" "$work/page" && return 0
        kill -0 "$zpid" 2>/dev/null || break
        sleep 0.5
    done
    echo "start page: $code $(head -c 300 "$work/page" 2>/dev/null)" >&2
    return 1
}
stop_zuvo() {
    curl -s --max-time 60 "http://127.0.0.1:$1/Zuvo/Shutdown" >/dev/null
    for _ in $(seq 1 120); do kill -0 "$zpid" 2>/dev/null || break; sleep 0.5; done
    kill -0 "$zpid" 2>/dev/null && fail "Zuvo did not end after /Zuvo/Shutdown"
    wait "$zpid"
    zpid=""
}

# 3. The stick: exFAT, else FAT, both through FUSE; else a plain folder.
stick="$work/stick"
mkdir -p "$stick"
if [ "$(id -u)" -eq 0 ] && [ -w /dev/fuse ] && command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null; then
    truncate -s 512M "$work/stick.img" && mkfs.exfat "$work/stick.img" >/dev/null 2>&1 &&
        loopdev=$(losetup -f --show "$work/stick.img" 2>/dev/null) &&
        mount.exfat-fuse "$loopdev" "$stick" >/dev/null 2>&1 && mounted=exfat
fi
if [ -z "$mounted" ] && [ -w /dev/fuse ] && command -v mkfs.vfat >/dev/null && command -v fusefat >/dev/null; then
    rm -f "$work/stick.img"
    truncate -s 512M "$work/stick.img" && mkfs.vfat "$work/stick.img" >/dev/null 2>&1 &&
        fusefat -o rw+ "$work/stick.img" "$stick" >/dev/null 2>&1 && mounted=fat
fi
say "the stick is ${mounted:-a plain folder (no FUSE file system for FAT or exFAT here)}"
cp -r "$work/Site A" "$stick/" 2>"$work/cp.err" || { cat "$work/cp.err" >&2; fail "cp -r of the package to the stick"; }
spkg="$stick/Site A"
port=$(free_port)
use_port "$spkg" "$port"
# A server's data in the package: copied to the hard disk, no server started.
mkdir -p "$spkg/engine/mysql/data/mysql"
printf 'secret' >"$spkg/engine/mysql/data/mysql/global_priv.MAD"
printf 'rows' >"$spkg/engine/mysql/data/ibdata1"
awk '{ print } /^\[MySQL\]/ { print "CopyDataToHardDisk=1\nOverwrite=0\nDataDir=##ZUVOPATH##/engine/mysql/data\nDestinationDir=##ZUVOPROJECTFOLDER##/mysql/data" }' \
    "$spkg/http.ini" | grep -v '^CopyDataToHardDisk=0' >"$work/http.ini.new" && cp "$work/http.ini.new" "$spkg/http.ini"
start_zuvo "$work/stick.out" "$spkg"
start_page "$port" || { cat "$work/stick.out" "$spkg/logs/zuvo.log" >&2; fail "the start page from the stick"; }
stop_zuvo "$port"
live="$home/.local/share/Zuvo/$idA/mysql/data"
[ "$(cat "$live/mysql/global_priv.MAD" 2>/dev/null)" = secret ] || fail "no live copy of the server's data in $live"
if [ -n "$mounted" ]; then
    wide=$(find "$live" \( -type d ! -perm 0700 \) -o \( -type f ! -perm 0600 \) -printf '%m %p\n')
    [ -z "$wide" ] || fail "the live copy from the $mounted stick is not private: $wide"
fi
say "the package copied with cp -r serves its start page${mounted:+ from the $mounted stick, and its server data copy is private}"

# 4. Read-only: a read-only bind mount of the package (root), else its modes.
rpkg="$work/Site A"
port=$(free_port)
use_port "$rpkg" "$port"
rm -f "$rpkg/logs/zuvo.log"
readonly_by=""
if [ "$(id -u)" -eq 0 ]; then
    if unshare -m --propagation private true 2>/dev/null; then
        readonly_by="a read-only mount"
        start_zuvo "$work/ro.out" "$rpkg" unshare -m --propagation private -- sh -c \
            'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"' sh "$rpkg"
    fi
else
    readonly_by="its modes"
    chmod -R a-w "$rpkg"
    start_zuvo "$work/ro.out" "$rpkg"
fi
if [ -n "$readonly_by" ]; then
    start_page "$port" || { cat "$work/ro.out" >&2; fail "the start page of the read-only package"; }
    stop_zuvo "$port"
    chmod -R u+w "$rpkg"
    fallback="$tmp/Zuvo/$idA/logs/zuvo.log"
    [ ! -e "$rpkg/logs/zuvo.log" ] || fail "a log was written into the read-only package"
    grep -q "The log cannot be written to $rpkg/logs/zuvo.log (.*): it is written to $fallback" "$work/ro.out" ||
        { cat "$work/ro.out" >&2; fail "standard error does not say where the log is"; }
    grep -q "The log cannot be written to" "$fallback" && grep -q "Starting Main Server" "$fallback" ||
        { cat "$fallback" >&2; fail "no log in $fallback"; }
    say "the package read-only by $readonly_by serves its start page and logs to $fallback"
else
    say "no read-only mount here (unshare refused): that part is left out"
fi

# 5. Another user runs the package that root made (its log there is root's).
if [ "$(id -u)" -eq 0 ]; then
    id "$user" >/dev/null 2>&1 ||
        useradd --system --no-create-home --shell /usr/sbin/nologin --user-group "$user" || fail "cannot make the user $user"
    touch "$rpkg/logs/zuvo.log" && chmod 600 "$rpkg/logs/zuvo.log"
    chmod 755 "$work"
    home="$work/home-user" tmp="$work/tmp-user" run="$work/run-user"
    mkdir -p "$home" "$tmp" "$run"
    chmod 700 "$tmp" "$run"
    chown "$user:" "$home" "$tmp" "$run"
    port=$(free_port)
    use_port "$rpkg" "$port"
    before=$(stat -c %s "$rpkg/logs/zuvo.log")
    start_zuvo "$work/user.out" "$rpkg" setpriv --reuid="$user" --regid="$user" --clear-groups --
    start_page "$port" || { cat "$work/user.out" >&2; fail "the start page of root's package run by $user"; }
    stop_zuvo "$port"
    fallback="$tmp/Zuvo/$idA/logs/zuvo.log"
    [ "$(stat -c %U "$fallback" 2>/dev/null)" = "$user" ] && grep -q "The log cannot be written to" "$fallback" ||
        { cat "$work/user.out" >&2; fail "no log of $user in $fallback"; }
    [ "$(stat -c %s "$rpkg/logs/zuvo.log")" = "$before" ] || fail "root's log in the package changed"
    say "root's package run by $user serves its start page and logs to $fallback"
else
    say "not root: no other user to run the package as, that part is left out"
fi
echo "ok [stick]"
