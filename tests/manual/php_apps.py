#!/usr/bin/env python3
"""Runs two PHP applications from Debian's packages through Zuvo and through
PHP's built-in server side by side, and compares what a user would see.

    tests/manual/php_apps.py path/to/Zuvo

Needs (installed by hand, not part of the build): dokuwiki, adminer,
php8.2-mysql, mariadb-server, php-cli, php-cgi. Runs as root (it redirects
DokuWiki's configuration with /etc/dokuwiki/preload.php while it runs and
removes that file at the end). Everything else lives in a temporary folder;
all traffic stays on 127.0.0.1.
"""
import http.cookiejar
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, limit=20):
    end = time.time() + limit
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


class Client:
    """A browser-like client: cookies kept, redirects shown, not followed."""

    def __init__(self, base):
        self.base = base
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.jar), NoRedirect)

    def request(self, path, form=None, data=None, headers=None, method=None):
        if form is not None:
            data = urllib.parse.urlencode(form).encode()
        req = urllib.request.Request(self.base + path, data=data, headers=headers or {}, method=method)
        try:
            with self.opener.open(req, timeout=90) as r:
                return r.status, dict(r.headers), r.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read().decode("utf-8", "replace")

    def cookies(self):
        return sorted(c.name for c in self.jar)


def field(html, name):
    m = re.search(r'name="%s"[^>]*value="([^"]*)"' % re.escape(name), html) or re.search(
        r'value="([^"]*)"[^>]*name="%s"' % re.escape(name), html)
    return m.group(1) if m else ""


def title(html):
    m = re.search(r"<title>(.*?)</title>", html, re.S)
    return re.sub(r"\s+", " ", m.group(1)).strip() if m else ""


def dokuwiki_steps(c):
    out = []
    s, h, b = c.request("/doku.php")
    out.append(("start page", s, title(b)))
    s, h, b = c.request("/doku.php/wiki:syntax")
    out.append(("path-info page doku.php/wiki:syntax", s, title(b)))
    s, h, b = c.request("/doku.php/wiki:syntax?do=login")
    tok = field(b, "sectok")
    out.append(("login form", s, 'name="u"' in b))
    s, h, b = c.request("/doku.php/wiki:syntax", {"do": "login", "id": "wiki:syntax", "sectok": tok,
                                                   "u": "tester", "p": "secret"})
    out.append(("login answer", s, h.get("Location", "").split("?")[0]))
    s, h, b = c.request("/doku.php/wiki:syntax")
    out.append(("logged in, cookies", s, "tester" in b and "do=logout" in b, ",".join(c.cookies())))
    s, h, b = c.request("/doku.php/playground:zuvo?do=edit")
    form = {"sectok": field(b, "sectok"), "id": "playground:zuvo", "rev": "0", "date": field(b, "date"),
            "prefix": ".", "suffix": "", "changecheck": field(b, "changecheck"), "target": "section",
            "wikitext": "Written through the server ü 1+1=2", "summary": "manual try", "do[save]": "Save"}
    out.append(("edit form", s, bool(form["sectok"])))
    s, h, b = c.request("/doku.php/playground:zuvo", form)
    out.append(("save answer", s, h.get("Location", "").split("?")[0]))
    s, h, b = c.request("/doku.php/playground:zuvo")
    out.append(("saved page shows the text", s, "Written through the server ü 1+1=2" in b))
    s, h, b = c.request("/doku.php/playground:zuvo?do=logout&sectok=" + field(b, "sectok"))
    out.append(("logout answer", s))
    s, h, b = c.request("/doku.php/start?do=search&q=through")
    out.append(("search finds the page", s, "playground:zuvo" in b))
    s, h, b = c.request("/lib/exe/css.php?t=dokuwiki")
    out.append(("stylesheet via lib/exe/css.php", s, len(b) > 1000))
    return out


def adminer_steps(c, db_port):
    out = []
    s, h, b = c.request("/adminer.php")
    out.append(("login page", s, "auth[username]" in b))
    server = "127.0.0.1:%d" % db_port
    s, h, b = c.request("/adminer.php", {"auth[driver]": "server", "auth[server]": server,
                                         "auth[username]": "tester", "auth[password]": "secret", "auth[db]": ""})
    loc = h.get("Location", "")
    out.append(("login answer", s, loc))
    s, h, b = c.request("/adminer.php?server=%s&username=tester" % server)
    out.append(("database list after login", s, "information_schema" in b, ",".join(c.cookies())))
    s, h, b = c.request("/adminer.php?server=%s&username=tester&sql=" % server)
    tok = field(b, "token")
    out.append(("SQL form has a token", s, bool(tok)))
    db = "zuvo_try_%d" % db_port
    s, h, b = c.request("/adminer.php?server=%s&username=tester&sql=" % server, {
        "query": "CREATE DATABASE IF NOT EXISTS %s; CREATE TABLE %s.t (id int primary key, v varchar(20)); "
                 "INSERT INTO %s.t VALUES (1, 'eins'), (2, 'zwei');" % (db, db, db),
        "limit": "", "token": tok})
    out.append(("SQL run", s, b.count("Query executed OK")))
    s, h, b = c.request("/adminer.php?server=%s&username=tester&db=%s&select=t" % (server, db))
    out.append(("table rows shown", s, "eins" in b and "zwei" in b))
    s, h, b = c.request("/adminer.php?server=%s&username=tester&db=%s&sql=" % (server, db), {
        "query": "DROP DATABASE %s;" % db, "limit": "", "token": field(b, "token") or tok})
    out.append(("drop", s, "Query executed OK" in b))
    s, h, b = c.request("/adminer.php?server=%s&username=tester" % server, {"logout": "1", "token": tok})
    out.append(("logout answer", s))
    return out


def start_mariadb(folder, procs, sql=""):
    """Starts MariaDB on a free loopback port with its data in `folder` (a
    path without blanks), adds its process to `procs`, makes the user
    tester/secret and runs `sql`; returns the port."""
    maria = os.path.join(folder, "data")
    port = free_port()
    subprocess.run(["mariadb-install-db", "--no-defaults", "--datadir=" + maria, "--user=root",
                    "--auth-root-authentication-method=socket"], check=True, stdout=subprocess.DEVNULL)
    sock = os.path.join(folder, "maria.sock")
    procs.append(subprocess.Popen(["mariadbd", "--no-defaults", "--datadir=" + maria, "--socket=" + sock,
                                   "--port=%d" % port, "--bind-address=127.0.0.1", "--user=root",
                                   "--pid-file=" + os.path.join(folder, "maria.pid")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    if not wait_port(port, 60):
        sys.exit("MariaDB did not start")
    subprocess.run(["mariadb", "--no-defaults", "--socket=" + sock, "-uroot", "-e",
                    "CREATE USER 'tester'@'127.0.0.1' IDENTIFIED BY 'secret'; "
                    "GRANT ALL ON *.* TO 'tester'@'127.0.0.1'; " + sql], check=True)
    return port


def alike_enough(x, y):
    """Steps whose last value (cookie names, a database list) may differ."""
    return (x[0].startswith("logged in") or x[0] == "database list after login") and x[1:3] == y[1:3]


def compare(name, a, b, alike=alike_enough):
    """Prints the steps of both servers side by side; True when they match
    (or `alike` says that they do)."""
    ok = True
    print("== %s" % name)
    for x, y in zip(a, b):
        same = x[1:] == y[1:] or bool(alike and alike(x, y))
        ok = ok and same
        print("  %-40s zuvo=%-50s php-S=%s %s" % (x[0], x[1:], y[1:], "" if same else "  <-- differs"))
    return ok


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    zuvo_bin = os.path.abspath(sys.argv[1])
    tmp = tempfile.mkdtemp(prefix="zuvo php apps ")
    procs = []
    preload = "/etc/dokuwiki/preload.php"
    dbtmp = None
    try:
        # DokuWiki's configuration and data: a copy, with a user and path-info URLs.
        conf, data = os.path.join(tmp, "dwconf"), os.path.join(tmp, "dwdata")
        shutil.copytree("/etc/dokuwiki", conf, symlinks=True)
        shutil.copytree("/var/lib/dokuwiki/data", data, symlinks=True)
        bcrypt = subprocess.check_output(["php", "-r", "echo password_hash('secret', PASSWORD_BCRYPT);"]).decode()
        with open(os.path.join(conf, "users.auth.php"), "a") as f:
            f.write("tester:%s:Test User:tester@localhost:admin,user\n" % bcrypt)
        with open(os.path.join(conf, "local.php"), "a") as f:
            f.write("\n$conf['savedir'] = '%s';\n$conf['userewrite'] = 2;\n$conf['useslash'] = 0;\n" % data)
        with open(preload, "w") as f:
            f.write("<?php define('DOKU_CONF', '%s/');\n" % conf)

        # MariaDB on a loopback port with a user for Adminer.
        # (the database's own scripts do not take blanks in paths)
        dbtmp = tempfile.mkdtemp(prefix="zuvo-php-apps-db-")
        db_port = start_mariadb(dbtmp, procs)

        results = {}
        for app, site in (("dokuwiki", "/usr/share/dokuwiki"), ("adminer", "/usr/share/adminer")):
            pkg = os.path.join(tmp, "zuvo " + app + " é")
            os.makedirs(pkg)
            shutil.copy(zuvo_bin, os.path.join(pkg, "Zuvo"))
            os.symlink(site, os.path.join(pkg, "www"))
            zport, pport = free_port(), free_port()
            with open(os.path.join(pkg, "mimetypes.ini"), "w") as f:
                f.write("css=text/css\njs=application/javascript\npng=image/png\ngif=image/gif\nsvg=image/svg+xml\n")
            with open(os.path.join(pkg, "http.ini"), "w") as f:
                f.write("[Main]\nAllowMultipleInstance=1\n[WebServer]\nIP=127.0.0.1\nPort=%d\nLogLevel=1\n"
                        "LogPath=##ZUVOPATH##\\zuvo.log\nDefaultDocuments=index.php|doku.php\nTimeout=30000\n"
                        "[CGI0]\nPath=/usr/bin/php-cgi\nExtensions=.php\nParams=%%s\n" % zport)
            run = os.path.join(pkg, ".run")
            os.makedirs(run, mode=0o700)
            env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=run, HOME=pkg)
            procs.append(subprocess.Popen([os.path.join(pkg, "Zuvo")], cwd=pkg, env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            procs.append(subprocess.Popen(["php", "-S", "127.0.0.1:%d" % pport, "-t", site], cwd=site,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            if not (wait_port(zport) and wait_port(pport)):
                sys.exit("a server did not start")
            steps = dokuwiki_steps if app == "dokuwiki" else (lambda c: adminer_steps(c, db_port))
            # Absolute URLs in answers name each server's own port.
            results[app] = tuple(
                [tuple(str(v).replace(":%d" % port, ":PORT") for v in step) for step in steps(Client(
                    "http://127.0.0.1:%d" % port))] for port in (zport, pport))
        ok = all([compare(app, *results[app]) for app in results])
        print("same as php -S" if ok else "DIFFERENCES")
        return 0 if ok else 1
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        if os.path.exists(preload):
            os.remove(preload)
        shutil.rmtree(tmp, ignore_errors=True)
        if dbtmp:
            shutil.rmtree(dbtmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
