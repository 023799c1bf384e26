#!/usr/bin/env bash
# A real multi-file PHP application (Debian's dokuwiki, about 1,200 PHP files)
# encoded by the compile run and served by Zuvo with the decoder extension:
#  - the normalised code of every .php file compiles (as `php -l` checks it);
#  - every page below answers as the plain wiki's does, byte for byte once the
#    per-request tokens, ports and package folders are masked.
# usage: wiki.sh ZUVO ENCODE_TREE EXTENSION PHP FIXTURES
set -uo pipefail
zuvo=$(readlink -f "$1") encode=$(readlink -f "$2") ext=$(readlink -f "$3") php=$4 fixtures=$5
source "$fixtures/wiki_site.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/zuvo-wiki-XXXXXX") || exit 1
# Users run packages from folders like this one.
root="$work/Zuvo wiki (cópia)"
plain="$root/plain" enc="$root/encoded"
trap 'wiki_stop "$plain"; wiki_stop "$enc"; rm -rf "$work"' EXIT

fail() { echo "FAIL [wiki]: $*" >&2; exit 1; }

wiki_source "$root/src" || fail "wiki source"
sources=$(find "$root/src" -name '*.php' | wc -l)
[ "$sources" -gt 1000 ] || fail "only $sources PHP files in the wiki"

# Every file's normalised code compiles.
mkdir -p "$root/normalised" && "$encode" "$root/src" "$root/normalised" --normalize-only 2>"$work/normalise.log" || fail "normalise run"
"$php" -n -d zend_extension=opcache -d opcache.enable_cli=1 -d opcache.memory_consumption=256 \
    -d error_reporting=0 "$fixtures/lint.php" "$root/normalised" >"$work/lint.out" 2>&1
grep -q '^lint failures: 0$' "$work/lint.out" || { cat "$work/lint.out" >&2; fail "normalised code does not compile"; }
linted=$(find "$root/normalised" -name '*.php' | wc -l)
[ "$linted" = "$sources" ] || fail "$linted normalised files for $sources sources"

mkdir -p "$plain" "$enc/www" || exit 1
cp -r --preserve=timestamps "$root/src" "$plain/www" || fail "plain copy"
"$encode" "$root/src" "$enc/www" 2>"$work/encode.log" || fail "compile run"
[ -s "$work/encode.log" ] && { cat "$work/encode.log" >&2; fail "files copied unencoded"; }
# The loader starts the file, or follows the source's header comment and its "?>".
loaders=$(grep -rlE --include='*.php' '^(.*\?>)?<\?php if\(!function_exists\("zuvoencoder_decode"\)\)' "$enc/www" | wc -l)
[ "$loaders" = "$sources" ] || fail "$loaders encoded scripts for $sources sources"

wiki_package "$plain" "$zuvo" "$ext" "$(free_port)" || fail "plain package"
wiki_package "$enc" "$zuvo" "$ext" "$(free_port)" || fail "encoded package"
wiki_start "$plain" || fail "plain Zuvo does not start"
wiki_start "$enc" || fail "encoded Zuvo does not start"

# fetch PKG PATH OUT: status line and content type, then the masked body.
fetch() {
    local pkg=$1 path=$2 out=$3 port
    port=$(sed -n 's/^Port=//p' "$pkg/http.ini")
    curl -s -D "$out.head" -o "$out.body" --max-time 300 "http://127.0.0.1:$port/$path" || fail "$path: no answer"
    { head -1 "$out.head"; grep -i '^content-type:' "$out.head"; } | tr -d '\r' >"$out"
    sed -E -e "s#127\.0\.0\.1:[0-9]+#HOST#g" \
        -e 's#(tok=)[0-9a-f]+#\1T#g' -e 's#(tseed=)[0-9a-f]+#\1T#g' \
        -e 's#(taskrunner\.php\?[^"]*&amp;)[0-9]+#\1N#g' \
        -e 's#(name="sectok" value=")[0-9a-f]*#\1S#g' \
        -e 's#<dc:date>[^<]*</dc:date>#<dc:date>NOW</dc:date>#' \
        "$out.body" | sed -e "s#$plain#PKG#g; s#$enc#PKG#g" >>"$out"
}

# A rendered page, a form, the index, a feed, the style sheet built from LESS and
# an image sent through PHP.
pages=(
    "doku.php?id=wiki:syntax"
    "doku.php?id=playground:playground&do=edit"
    "doku.php?do=login"
    "doku.php?do=index"
    "feed.php"
    "lib/exe/css.php"
    "lib/exe/fetch.php?media=wiki:dokuwiki-128.png"
)
n=0
for page in "${pages[@]}"; do
    n=$((n + 1))
    # The two servers answer at the same time.
    fetch "$plain" "$page" "$work/p$n" &
    fetch "$enc" "$page" "$work/e$n" || exit 1
    wait $! || exit 1
    grep -q '^HTTP/1.1 200' "$work/p$n" || { head -20 "$work/p$n" >&2; fail "$page: the plain wiki does not answer 200"; }
    cmp -s "$work/p$n" "$work/e$n" || {
        diff -u "$work/p$n" "$work/e$n" | head -40 >&2
        fail "$page: the encoded wiki answers otherwise"
    }
done
grep -q 'Formatting Syntax' "$work/p1" || fail "the syntax page is not rendered"
grep -q 'name="sectok"' "$work/p2" || fail "the edit page has no form"
echo "ok [wiki]: $sources files, ${#pages[@]} pages"
