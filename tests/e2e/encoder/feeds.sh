#!/usr/bin/env bash
# A feed reader as Debian installs it (tt-rss): its libraries are links to folders
# outside its tree (lib/gettext, lib/phpqrcode, lib/dojo), its configuration a
# link to a file in /etc. The tree is encoded where it is installed, and its entry
# page then runs as far as the plain one through php-cgi with the package's
# php.ini: past its lib/gettext include up to the database connection, which no
# database answers here, with the same output.
# usage: feeds.sh ENCODE_TREE EXTENSION PHP_CGI FIXTURES
set -uo pipefail
encode=$1 ext=$2 php_cgi=$3 fixtures=$4
src=/usr/share/tt-rss/www
ini="$fixtures/../../../sample/php/php.ini"

fail() { echo "FAIL [feeds]: $*" >&2; exit 1; }
[ -f "$src/index.php" ] && [ -L "$src/lib/gettext" ] || fail "tt-rss is not installed (scripts/bootstrap)"

work=$(mktemp -d "${TMPDIR:-/tmp}/zuvo-feeds-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
# Users run packages from folders like this one.
enc="$work/Zuvo feeds (cópia)/www"
mkdir -p "$enc"

"$encode" "$src" "$enc" 2>"$work/log" || { cat "$work/log" >&2; fail "compile run"; }
[ -s "$work/log" ] && { cat "$work/log" >&2; fail "entries skipped or copied unencoded"; }
for f in lib/gettext/gettext.inc lib/gettext/gettext.php lib/phpqrcode/phpqrcode.php config.php; do
    [ -f "$enc/$f" ] && [ ! -L "$enc/$f" ] || fail "$f is not in the encoded tree"
done
grep -q 'zuvoencoder_decode' "$enc/lib/gettext/gettext.php" || fail "the linked library is not encoded"
grep -q 'zuvoencoder_decode' "$enc/config.php" || fail "the linked configuration is not encoded"
[ "$(stat -c %a "$enc/update.php")" = 755 ] && [ "$(head -1 "$enc/update.php")" = '#!/usr/bin/env php' ] ||
    fail "update.php lost its mode or its #! line"

# run DIR OUT: the entry page through php-cgi as a web server starts it.
run() {
    (cd "$work" && env -i PATH="$PATH" REDIRECT_STATUS=200 GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET \
        SERVER_PROTOCOL=HTTP/1.1 SCRIPT_FILENAME="$1/index.php" SCRIPT_NAME=/index.php QUERY_STRING= \
        timeout 60 "$php_cgi" -c "$ini" -d "extension=$ext") >"$2" 2>&1
    sed -i "s#$src#ROOT#g; s#$enc#ROOT#g" "$2"
}
run "$src" "$work/p.out"
run "$enc" "$work/e.out"
cmp -s "$work/p.out" "$work/e.out" || { diff -u "$work/p.out" "$work/e.out" | head -40 >&2; fail "index.php differs"; }
grep -q 'gettext' "$work/e.out" && { cat "$work/e.out" >&2; fail "the gettext include fails"; }
grep -q 'PDO' "$work/e.out" || { cat "$work/e.out" >&2; fail "index.php does not reach the database connection"; }
echo "ok [feeds]"
