#!/usr/bin/env bash
# End-to-end checks of the encoder's compile run and the PHP decoder extension with
# the real php command line and php-cgi.
# usage: run.sh CASE PHP PHP_CGI EXTENSION ENCODE_TREE FIXTURES
#   CASE: site-cli | site-cgi | decode-table | wrong-key | missing-extension | fatal |
#         fidelity | headers | tree
set -uo pipefail
case_name=$1 php=$2 php_cgi=$3 ext=$4 encode=$5 fixtures=$6

work=$(mktemp -d "${TMPDIR:-/tmp}/zuvo-e2e-XXXXXX") || exit 1
# A test folder that its owner may not write into is opened up before removal.
trap 'chmod -R u+rwX "$work" 2>/dev/null; rm -rf "$work"' EXIT
# Users run sites from folders like this one.
root="$work/Zuvo site (cópia)"
# Both trees end in the same folder name, which pages show.
plain="$root/plain/site"
enc="$root/encoded/site"
mkdir -p "$plain" "$enc"

fail() { echo "FAIL [$case_name]: $*" >&2; exit 1; }

regex_quote() { printf '%s' "$1" | sed 's/[][\.*^$#/]/\\&/g'; }

# Replaces the fixture folders in an output file by ROOT, so that the plain and the
# encoded tree's outputs compare.
mask_paths() {
    sed -i "s#$(regex_quote "$plain")#ROOT#g; s#$(regex_quote "$enc")#ROOT#g; s#$(regex_quote "$fixtures/cases")#ROOT#g" "$1"
}

# run_cli OUT DIR FILE [php options...]: php-cli from another folder than the script's;
# leaves the exit status in $status.
run_cli() {
    local out=$1 dir=$2 file=$3
    shift 3
    (cd "$work" && timeout 120 "$php" -n "$@" "$dir/$file") >"$out" 2>&1
    status=$?
    mask_paths "$out"
}

# run_cgi OUT DIR FILE [php options...]: php-cgi as a web server starts it, with
# the php.ini named by $cgi_ini (none by default).
cgi_ini=(-n)
run_cgi() {
    local out=$1 dir=$2 file=$3
    shift 3
    (cd "$work" && env -i PATH="$PATH" REDIRECT_STATUS=200 GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET \
        SERVER_PROTOCOL=HTTP/1.1 SCRIPT_FILENAME="$dir/$file" SCRIPT_NAME="/$file" QUERY_STRING= \
        timeout 120 "$php_cgi" "${cgi_ini[@]}" "$@") >"$out" 2>&1
    status=$?
    mask_paths "$out"
}

make_site() {
    cp -r "$fixtures/site/." "$plain/" || fail "copy fixture"
    # A zero byte in HTML and Windows line ends.
    printf 'A\0B<?php echo "C"; ?>\0D\n' >"$plain/nul.php"
    printf '<p>x</p>\r\n<?php echo 1 ?>\r\n<p>y</p>\r\n' >"$plain/crlf.php"
    # Empty folders that applications expect to find.
    mkdir -p "$plain/cache" "$plain/uploads/2024/12"
}

compile() { "$encode" "$@" || fail "compile run: $*"; }

# The page's output and exit status from the encoded tree equal the plain tree's.
expect_same_output() {  # runner page [php options...]
    local runner=$1 page=$2 ps es
    shift 2
    $runner "$work/p.out" "$plain" "$page" -d "extension=$ext" "$@"
    ps=$status
    $runner "$work/e.out" "$enc" "$page" -d "extension=$ext" "$@"
    es=$status
    [ "$ps" = "$es" ] || fail "$page: exit status $es, plain page $ps"
    cmp -s "$work/p.out" "$work/e.out" || {
        diff -u "$work/p.out" "$work/e.out" | head -40 >&2
        fail "$page: output differs from the plain page's"
    }
}

# The same, for a page that runs without a problem.
expect_same() {  # runner page [php options...]
    local page=$2
    expect_same_output "$@"
    if grep -v 'warning on a known line' "$work/p.out" | grep -qiE 'warning|error|notice|deprecated'; then
        cat "$work/p.out" >&2
        fail "$page: the plain page itself reports a problem"
    fi
}

expect_in() {  # file text
    grep -qF -- "$2" "$1" || { cat "$1" >&2; fail "'$2' missing"; }
}

site() {
    local runner=$1
    make_site
    compile "$plain" "$enc"
    head -c 60 "$enc/index.php" | grep -qF '<?php if(!function_exists("zuvoencoder_decode")' ||
        fail "index.php is not an encoded script"
    cmp -s "$plain/img/dot.gif" "$enc/img/dot.gif" || fail "other files are not copied"
    [ -d "$enc/cache" ] && [ -d "$enc/uploads/2024/12" ] || fail "empty folders are not copied"
    for page in index.php scope.php exit.php headers.php nul.php crlf.php; do
        expect_same "$runner" "$page"
        cp "$work/e.out" "$work/$page.out"
    done
    expect_in "$work/index.php.out" 'Header from header.php in inc'
    expect_in "$work/index.php.out" 'set in the header, seen by Zuvo & "friends"'
    expect_in "$work/index.php.out" '<p>Price: $name costs {$price} and ${x}; \n \\ \$ \'"'"' stay as typed.</p>'
    expect_in "$work/index.php.out" '_END_1; not the end either'
    expect_in "$work/index.php.out" '  <li>b</li>'
    expect_in "$work/index.php.out" 'Heredoc with Zuvo'
    expect_in "$work/index.php.out" 'hi from funcs.php'
    expect_in "$work/index.php.out" 'File: index.php Dir: site'
    expect_in "$work/index.php.out" 'footer ends in an open block'
    expect_in "$work/index.php.out" 'index.php,header.php,funcs.php,footer.php'
    expect_in "$work/scope.php.out" 'seen inside'
    expect_in "$work/scope.php.out" 'global kept'
    expect_in "$work/scope.php.out" '<p>view object in View/no class constant</p>'
    cmp -s "$work/nul.php.out" <(printf 'A\0BC\0D\n') ||
        [ "$runner" = run_cgi ] || fail "zero bytes are not kept"
}

case "$case_name" in
site-cli)
    site run_cli
    ;;
site-cgi)
    site run_cgi
    expect_in "$work/headers.php.out" 'X-Zuvo-Test: yes'
    expect_in "$work/headers.php.out" 'Content-type: text/plain'
    ;;
decode-table)
    run_cli "$work/t.out" "$fixtures/cases" decode_table.php -d "extension=$ext"
    [ "$status" = 0 ] || fail "exit status $status"
    diff -u "$fixtures/cases/decode_table.expected" "$work/t.out" >&2 || fail "decode table differs"
    ;;
wrong-key)
    other='Another key text, not the one built in: 0123456'
    make_site
    compile "$plain" "$enc" --key "$other"
    run_cli "$work/w.out" "$enc" index.php -d "extension=$ext"
    [ "$status" = 255 ] || fail "exit status $status for the wrong key"
    expect_in "$work/w.out" 'ROOT/index.php'
    grep -qi 'error' "$work/w.out" || fail "no error for the wrong key"
    # The same key in the configuration runs the page.
    run_cli "$work/p.out" "$plain" index.php -d "extension=$ext"
    run_cli "$work/k.out" "$enc" index.php -d "extension=$ext" -d "zuvoencoder.script_key=$other"
    cmp -s "$work/p.out" "$work/k.out" || fail "the configured key does not decode"
    # Scripts cannot set the key.
    printf '<?php var_dump(ini_set("zuvoencoder.script_key", "x"));' >"$work/set.php"
    run_cli "$work/s.out" "$work" set.php -d "extension=$ext"
    expect_in "$work/s.out" 'bool(false)'
    ;;
missing-extension)
    make_site
    compile "$plain" "$enc"
    run_cli "$work/m.out" "$enc" index.php
    [ "$status" = 0 ] || fail "exit status $status"
    cmp -s "$work/m.out" <(printf '%s' '<H1>Error, ZuvoEncoder not present, script execution interrupted!</H1>') ||
        { cat "$work/m.out" >&2; fail "missing extension: wrong output"; }
    # A decoder that the configuration disables is missing too.
    run_cli "$work/d.out" "$enc" index.php -d "extension=$ext" -d disable_functions=zuvoencoder_decode
    cmp -s "$work/d.out" "$work/m.out" || { cat "$work/d.out" >&2; fail "disabled decoder: wrong output"; }
    ;;
fatal)
    cp "$fixtures/cases/fatal.php" "$fixtures/cases/thrown.php" "$plain/"
    compile "$plain" "$enc"
    # A fatal error that ends the engine's run (it long-jumps out of the evaluation).
    run_cli "$work/p.out" "$plain" fatal.php -d "extension=$ext"
    ps=$status
    run_cli "$work/e.out" "$enc" fatal.php -d "extension=$ext"
    [ "$status" = 255 ] && [ "$ps" = 255 ] || fail "fatal.php: exit status $status, plain $ps"
    sed -i 's/on line [0-9]*/on line N/' "$work/p.out" "$work/e.out"
    cmp -s "$work/p.out" "$work/e.out" || { diff -u "$work/p.out" "$work/e.out" >&2; fail "fatal.php differs"; }
    expect_in "$work/e.out" 'Allowed memory size'
    expect_in "$work/e.out" 'in ROOT/fatal.php on line N'
    expect_in "$work/e.out" 'shutdown ran in fatal.php'
    # An uncaught error thrown inside the decoded code.
    run_cli "$work/t.out" "$enc" thrown.php -d "extension=$ext"
    [ "$status" = 255 ] || fail "thrown.php: exit status $status"
    expect_in "$work/t.out" 'before'
    expect_in "$work/t.out" 'Call to undefined function nope()'
    expect_in "$work/t.out" 'shutdown ran'
    grep -q after "$work/t.out" && fail "thrown.php ran on after the error"
    ;;
fidelity)
    # Return values, blank and empty files, "#!", __halt_compiler(), short tags,
    # line numbers, and a loader as the old encoder wrote it.
    cp -r "$fixtures/fidelity/." "$plain/" || fail "copy fixture"
    # A PHP whose short_open_tag is off, and the encoder's pairs to match.
    "$encode" "$plain" "$enc" --no-short-tags 2>"$work/log" || fail "compile run"
    expect_in "$work/log" "Not encoded, copied as it is: $plain/inc/halt.php"
    [ "$(wc -l <"$work/log")" = 1 ] || { cat "$work/log" >&2; fail "other files copied unencoded"; }
    cmp -s "$plain/inc/halt.php" "$enc/inc/halt.php" || fail "halt.php is not a plain copy"
    sed -i 's/else{return zuvoencoder_decode(/else{zuvoencoder_decode(/' "$enc/inc/oldloader.php"
    grep -q 'else{zuvoencoder_decode("' "$enc/inc/oldloader.php" || fail "no old loader"
    expect_same run_cli index.php -d short_open_tag=0
    expect_in "$work/e.out" 'string(2) "?>"'
    expect_in "$work/e.out" 'shebang skipped, line 3'
    expect_in "$work/e.out" 'data: raw <?php data ?>'
    expect_in "$work/e.out" 'index.php on line 16'
    expect_in "$work/e.out" 'trace: include,traced'
    expect_in "$work/e.out" '<? echo "short tags are text" ?>'
    ;;
headers)
    # Plugins whose header comments an application reads as data.
    cp -r "$fixtures/headers/." "$plain/" || fail "copy fixture"
    compile "$plain" "$enc"
    head -c 80 "$enc/plugins/hello.php" | cmp -s - <(head -c 80 "$plain/plugins/hello.php") ||
        fail "the header comment does not start the encoded file"
    grep -qF 'function hello_zuvo' "$enc/plugins/hello.php" && fail "the code is readable"
    expect_same run_cli index.php
    expect_in "$work/e.out" 'hello.php: Hello Zuvo 1.2'
    expect_in "$work/e.out" 'lines.php: Line Comments 0.9'
    expect_in "$work/e.out" 'nothing.php: (no header) '
    expect_in "$work/e.out" 'hello from hello.php on line 10'
    expect_in "$work/e.out" 'line comments on line 6'
    expect_in "$work/e.out" 'class loaded'
    expect_in "$work/e.out" 'frames: include'
    expect_same run_cgi index.php
    # Without the extension the header is no output: the file shows the heading only.
    run_cli "$work/m.out" "$enc/plugins" hello.php
    cmp -s "$work/m.out" <(printf '%s' '<H1>Error, ZuvoEncoder not present, script execution interrupted!</H1>') ||
        { cat "$work/m.out" >&2; fail "missing extension: wrong output"; }
    ;;
tree)
    # Every kind of entry a site's tree holds, served through php-cgi with the
    # package's own php.ini: short open tags, "<?=" and "<?xml" in HTML, a linked
    # folder outside the tree, a hidden folder, a link that leads nowhere, a "#!"
    # script, a private file, and folders with their own modes: a private one, a
    # group's setgid one and one that its owner may not write into.
    cgi_ini=(-c "$fixtures/../../../sample/php/php.ini")
    grep -q '^short_open_tag = On' "${cgi_ini[1]}" || fail "the package's php.ini does not say short_open_tag = On"
    lib="$root/lib"
    mkdir -p "$lib" "$plain/.well-known/acme-challenge"
    printf 'proof' >"$plain/.well-known/acme-challenge/token"
    printf '<p><? echo "x" . strrev("y"); ?></p>\n<?echo 5;?>|<?\necho 6?>\n' >"$plain/short.php"
    printf '<p><?= 1 + 2 ?> and <?=strtoupper("b")?></p>\n' >"$plain/echo.php"
    printf '<?xml version="1.0"?>\n<p>x</p>\n' >"$plain/xml.php"
    printf '<?php echo "<?xml version=\\"1.0\\"?>\\n"; ?><r><? echo "s" ?></r>\n' >"$plain/xml-from-code.php"
    printf '<?php\nrequire __DIR__ . "/shared/lib.php";\necho lib(), "\\n";\n' >"$plain/uses-lib.php"
    printf '<?php function lib() { return "from the linked folder"; }\n' >"$lib/lib.php"
    ln -s "$lib" "$plain/shared"
    ln -s "$root/nowhere" "$plain/dangling"
    printf '#!/usr/bin/env php\n<?php echo "updated on line ", __LINE__, "\\n";\n' >"$plain/update.php"
    printf 'secret' >"$plain/secret.txt"
    chmod 0755 "$plain/update.php"
    chmod 0600 "$plain/secret.txt"
    mkdir -p "$plain/private" "$plain/group" "$plain/locked"
    printf '<?php echo "private page\\n";\n' >"$plain/private/page.php"
    printf '<?php echo "locked page\\n";\n' >"$plain/locked/page.php"
    chmod 0700 "$plain/private"
    chmod 2775 "$plain/group"
    chmod 0500 "$plain/locked"
    "$encode" "$plain" "$enc" 2>"$work/log" || fail "compile run"
    expect_in "$work/log" "Skipped: $plain/dangling (a link that leads nowhere)"
    expect_in "$work/log" "Compilation completed, 1 entry skipped!"
    [ "$(wc -l <"$work/log")" = 2 ] || { cat "$work/log" >&2; fail "other lines in the log"; }
    cmp -s "$plain/.well-known/acme-challenge/token" "$enc/.well-known/acme-challenge/token" ||
        fail "the hidden folder is not copied"
    [ -d "$enc/shared" ] && [ ! -L "$enc/shared" ] || fail "the linked folder is not copied"
    grep -q zuvoencoder_decode "$enc/shared/lib.php" || fail "the linked folder's source is not encoded"
    [ "$(stat -c %a "$enc/update.php")" = 755 ] || fail "update.php lost its mode"
    [ "$(stat -c %a "$enc/secret.txt")" = 600 ] || fail "secret.txt lost its mode"
    [ "$(head -1 "$enc/update.php")" = '#!/usr/bin/env php' ] || fail "update.php lost its #! line"
    for folder in private:700 group:2775 locked:500; do
        [ "$(stat -c %a "$enc/${folder%%:*}")" = "${folder#*:}" ] || fail "${folder%%:*} lost its mode"
    done
    for page in short.php echo.php xml-from-code.php uses-lib.php private/page.php locked/page.php update.php; do
        expect_same run_cgi "$page"
        grep -q 'echo' "$work/e.out" && { cat "$work/e.out" >&2; fail "$page shows its code"; }
    done
    expect_in "$work/e.out" 'updated on line 2'
    # "<?xml" in HTML opens PHP code, as in the plain page: the same parse error.
    expect_same_output run_cgi xml.php
    expect_in "$work/e.out" 'Parse error'
    grep -qF 'version="1.0"' "$work/e.out" && fail "xml.php shows its text"
    # The script runs from the shell as the plain one does.
    mkdir -p "$work/conf.d" && echo "extension=$ext" >"$work/conf.d/zuvo.ini"
    (cd "$plain" && PHP_INI_SCAN_DIR="$work/conf.d" ./update.php) >"$work/p.out" 2>&1 || fail "plain update.php"
    (cd "$enc" && PHP_INI_SCAN_DIR="$work/conf.d" ./update.php) >"$work/e.out" 2>&1 || fail "encoded update.php"
    cmp -s "$work/p.out" "$work/e.out" || { diff -u "$work/p.out" "$work/e.out" >&2; fail "./update.php differs"; }
    expect_in "$work/e.out" 'updated on line 2'
    ;;
*)
    fail "unknown case"
    ;;
esac
echo "ok [$case_name]"
