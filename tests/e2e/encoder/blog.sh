#!/usr/bin/env bash
# A real blog (Debian's wordpress package, with its default theme) encoded by the
# compile run and served by Zuvo beside the plain copy, both on one database: the
# encoded blog reads its plugins' and its theme's header comments as the plain one
# does, so it lists the same plugins and shows the same pages.
# usage: blog.sh ZUVO ENCODE_TREE EXTENSION PHP FIXTURES
set -uo pipefail
zuvo=$(readlink -f "$1") encode=$(readlink -f "$2") ext=$(readlink -f "$3") php=$4 fixtures=$5
source "$fixtures/wiki_site.sh"
installed=/usr/share/wordpress

work=$(mktemp -d "${TMPDIR:-/tmp}/zuvo-blog-XXXXXX") || exit 1
root="$work/Zuvo blog (cópia)"
plain="$root/plain" enc="$root/encoded" db="$work/db"
dbpid=
trap 'wiki_stop "$plain"; wiki_stop "$enc"; [ -n "$dbpid" ] && kill "$dbpid" && wait "$dbpid"; rm -rf "$work"' EXIT
fail() { echo "FAIL [blog]: $*" >&2; exit 1; }

[ -f "$installed/wp-settings.php" ] && [ -d "$installed/wp-content/themes/twentytwentythree" ] ||
    fail "the blog or its theme is not installed (scripts/bootstrap)"

# The program tree, links resolved, with the test's configuration, a plugin of
# its own beside the packaged one, and the empty folders the blog writes to.
mkdir -p "$root/src" && cp -rL "$installed/." "$root/src/" || fail "blog source"
rm -f "$root/src/.htaccess"
cp "$fixtures/blog/wp-config.php" "$root/src/wp-config.php" || fail "configuration"
cp "$fixtures/blog/hello-zuvo.php" "$root/src/wp-content/plugins/" || fail "plugin"
mkdir -p "$root/src/wp-content/uploads" "$root/src/wp-content/upgrade"

# A database server of the test's own, as the user that runs the test.
user=$(id -un)
port=$(free_port)
printf '%s' "$port" >"$root/db-port"
mariadb-install-db --no-defaults --user="$user" --datadir="$db" --skip-test-db >"$work/db-install.log" 2>&1 ||
    { cat "$work/db-install.log" >&2; fail "database files"; }
mariadbd --no-defaults --user="$user" --datadir="$db" --socket="$work/db.sock" --port="$port" \
    --bind-address=127.0.0.1 --skip-grant-tables >"$work/db.log" 2>&1 &
dbpid=$!
for _ in $(seq 600); do  # up to two minutes on a busy machine
    mariadb --no-defaults -h127.0.0.1 -P"$port" -uroot -e 'CREATE DATABASE blog' 2>/dev/null && break
    kill -0 "$dbpid" 2>/dev/null || { cat "$work/db.log" >&2; fail "database server"; }
    sleep 0.2
done

mkdir -p "$plain" "$enc/www" || exit 1
cp -r "$root/src" "$plain/www" || fail "plain copy"
"$encode" "$root/src" "$enc/www" 2>"$work/encode.log" || fail "compile run"
[ -s "$work/encode.log" ] && { cat "$work/encode.log" >&2; fail "files copied unencoded"; }
[ -d "$enc/www/wp-content/uploads" ] || fail "the empty uploads folder is not copied"
head -c 200 "$enc/www/wp-content/themes/twentytwentythree/patterns/footer-default.php" | grep -q '^ \* Slug: ' ||
    fail "the theme's pattern header is not readable"

for pkg in "$plain" "$enc"; do
    php_package "$pkg" "$zuvo" "$ext" "$(free_port)" || fail "package"
    # The blog's own deprecation notices on this PHP would come before its headers.
    echo 'error_reporting = E_ALL & ~E_DEPRECATED' >>"$pkg/php/php.ini"
    wiki_start "$pkg" || fail "Zuvo does not start"
done
pport=$(sed -n 's/^Port=//p' "$plain/http.ini") eport=$(sed -n 's/^Port=//p' "$enc/http.ini")

# Installed through the plain copy's web installer; the plugins switched on.
curl -s -o "$work/install" --max-time 300 --data 'weblog_title=Zuvo+Blog&user_name=admin' \
    --data 'admin_password=Secret-123-pass&admin_password2=Secret-123-pass&pw_weak=1' \
    --data 'admin_email=admin%40example.invalid&blog_public=0' \
    "http://127.0.0.1:$pport/wp-admin/install.php?step=2" || fail "installer: no answer"
grep -q 'Success!' "$work/install" || { head -50 "$work/install" >&2; fail "installation"; }
(cd "$plain/www" && "$php" -r '$_SERVER["HTTP_HOST"] = "127.0.0.1"; require "wp-load.php";
    require_once ABSPATH . "wp-admin/includes/plugin.php";
    exit(activate_plugins(["akismet/akismet.php", "hello-zuvo.php"]) === true ? 0 : 1);') >"$work/activate" 2>&1 ||
    { cat "$work/activate" >&2; fail "plugins"; }

# fetch PORT JAR PATH OUT: status line, then the body with what differs between
# the two servers and between requests masked.
fetch() {
    local port=$1 jar=$2 path=$3 out=$4
    curl -sL -b "$jar" -D "$out.head" -o "$out.body" --max-time 300 "http://127.0.0.1:$port$path" || fail "$path: no answer"
    grep '^HTTP/' "$out.head" | tail -1 | tr -d '\r' >"$out"
    sed -E -e "s#127\\.0\\.0\\.1(:|%3A)($pport|$eport)#HOST#g" \
        -e 's#((nonce|_wpnonce)[^0-9a-f]{1,12})[0-9a-f]{10}#\1N#g' -e 's#"[0-9a-f]{10}"#"N"#g' \
        -e 's#(name="ak_js" value=")[0-9]+#\1N#g' -e 's#(overdue by )[0-9]+ (second|minute)s?#\1N \2s#g' \
        "$out.body" | sed -e "s#$plain#PKG#g; s#$enc#PKG#g" >>"$out"
}
login() {  # PORT JAR
    curl -s -c "$2" -b "$2" -o /dev/null "http://127.0.0.1:$1/wp-login.php"
    curl -s -c "$2" -b "$2" -o /dev/null --data 'log=admin&pwd=Secret-123-pass&testcookie=1' \
        "http://127.0.0.1:$1/wp-login.php"
}
login "$pport" "$work/p.jar"
login "$eport" "$work/e.jar"

# The front page, a post with its comment form, a missing page, a search, the
# feed and, signed in, the plugins and the themes.
pages=("/" "/?p=1" "/?p=99999" "/?s=hello" "/?feed=rss2" "/wp-admin/plugins.php" "/wp-admin/themes.php")
n=0
for page in "${pages[@]}"; do
    n=$((n + 1))
    fetch "$pport" "$work/p.jar" "$page" "$work/p$n" &
    fetch "$eport" "$work/e.jar" "$page" "$work/e$n" || exit 1
    wait $! || exit 1
    cmp -s "$work/p$n" "$work/e$n" || {
        diff -u "$work/p$n" "$work/e$n" | head -40 >&2
        fail "$page: the encoded blog answers otherwise"
    }
done
expect() {  # N TEXT
    grep -qF -- "$2" "$work/e$1" || { head -5 "$work/e$1" >&2; fail "${pages[$1 - 1]}: '$2' missing"; }
}
expect 1 'HTTP/1.1 200'
expect 1 'Proudly powered by'               # the theme's footer pattern
expect 1 'Hello from a plugin'              # the plugin's footer line
expect 2 'id="commentform"'                 # the theme's comment form
expect 3 'HTTP/1.1 404'
expect 3 'This page could not be found.'    # the theme's 404 pattern
expect 6 'Hello Zuvo'
expect 6 'Akismet Anti-Spam'
echo "ok [blog]: $(find "$root/src" -name '*.php' | wc -l) files, ${#pages[@]} pages"
