# Helpers to serve a real wiki (Debian's dokuwiki package) from Zuvo packages, plain
# and encoded. Sourced by the end-to-end tests and by the benchmark.
#   wiki_source DIR                        the wiki's program tree, ready to encode
#   wiki_package PKG ZUVO EXTENSION PORT   a package folder around PKG/www
#   php_package PKG ZUVO EXTENSION PORT    the same without the wiki's configuration
#                                          and data, for another PHP application
#   wiki_start PKG / wiki_stop PKG         run the package's Zuvo in the background;
#                                          another port is tried when its port is taken
#   free_port                              a free TCP port on 127.0.0.1

wiki_installed=/usr/share/dokuwiki

# A port below the system's range for outgoing connections that nothing on
# 127.0.0.1 listens on.
free_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 12000))
        (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
    done
}

# The program tree as the package installs it, links resolved. Its configuration and
# data are the site's, not code: they stay outside the tree (in the package folder,
# as the package keeps them outside its program folder), so only program files are
# encoded.
wiki_source() {
    local dir=$1
    [ -f "$wiki_installed/doku.php" ] || { echo "dokuwiki is not installed (scripts/bootstrap)" >&2; return 1; }
    mkdir -p "$dir" && cp -rL --preserve=timestamps "$wiki_installed/." "$dir/" || return 1
    rm -f "$dir/.htaccess"
    # The configuration folder beside the tree instead of /etc/dokuwiki.
    printf '%s\n' '<?php' \
        "if (!defined('DOKU_CONF')) define('DOKU_CONF', dirname(__DIR__, 2) . '/conf/');" >"$dir/inc/preload.php"
}

# PKG/www must exist. Writes the program copy, http.ini, the wiki's configuration and
# data, and php/ with php-cgi and a php.ini that loads the decoder extension.
wiki_package() {
    local pkg=$1
    php_package "$@" || return 1
    cp -rL --preserve=timestamps /etc/dokuwiki "$pkg/conf" || return 1
    cp -rL --preserve=timestamps /var/lib/dokuwiki/data "$pkg/data" || return 1
    printf "\n\$conf['savedir'] = DOKU_CONF . '../data';\n" >>"$pkg/conf/local.php"
}

# PKG/www must exist. Writes the program copy, http.ini, and php/ with php-cgi and a
# php.ini that loads the decoder extension.
php_package() {
    local pkg=$1 zuvo=$2 ext=$3 port=$4 php_cgi
    php_cgi=$(readlink -f "$(command -v php-cgi8.2 || command -v php-cgi)") || return 1
    mkdir -p "$pkg/php" "$pkg/.run" && chmod 700 "$pkg/.run"
    cp "$zuvo" "$pkg/Zuvo" || return 1
    ln -s "$php_cgi" "$pkg/php/php-cgi"
    cat >"$pkg/php/php.ini" <<INI
short_open_tag = Off
display_errors = On
html_errors = Off
error_reporting = E_ALL
date.timezone = UTC
opcache.enable = 0
extension = $ext
INI
    # A page of a large application can take long on a busy machine: the CGI
    # time-out is set far past it.
    cat >"$pkg/http.ini" <<INI
[Main]
ShowIcon=0
AllowMultipleInstance=1
[SplashScreen]
Show=0
[WebServer]
Start=1
IP=127.0.0.1
Port=$port
DefaultDocuments=doku.php|index.php
LogLevel=0
Timeout=300000
[Browser]
OpenUrl=0
[CGI0]
Path=##ZUVOPATH##/php/php-cgi
Extensions=.php
Params=%s
INI
    : >"$pkg/mimetypes.ini"
}

wiki_start() {
    local pkg=$1 port pid
    for _ in 1 2 3; do
        port=$(sed -n 's/^Port=//p' "$pkg/http.ini")
        (cd "$pkg" && HOME="$pkg/.run" XDG_RUNTIME_DIR="$pkg/.run" QT_QPA_PLATFORM=offscreen \
            exec ./Zuvo "$pkg/http.ini" >"$pkg/zuvo.out" 2>&1) &
        pid=$!
        echo "$pid" >"$pkg/zuvo.pid"
        for _ in $(seq 600); do  # up to a minute on a busy machine
            kill -0 "$pid" 2>/dev/null || break
            curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
            sleep 0.1
        done
        wiki_stop "$pkg"
        grep -q 'unable to start the HTTP Server' "$pkg/zuvo.out" || break
        sed -i "s/^Port=.*/Port=$(free_port)/" "$pkg/http.ini"
    done
    cat "$pkg/zuvo.out" >&2
    return 1
}

# Never fails, so that callers running with "set -e" stop every package.
wiki_stop() {
    local pkg=$1 pid
    [ -f "$pkg/zuvo.pid" ] || return 0
    pid=$(cat "$pkg/zuvo.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$pkg/zuvo.pid"
}
