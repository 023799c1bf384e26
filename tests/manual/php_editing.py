#!/usr/bin/python3
"""Runs WordPress and MediaWiki from Debian's packages through a Zuvo package
(as scripts/package makes it) and through PHP's built-in server side by side,
and compares what a user would see, the editing that sends request headers
of its own included (WordPress's block editor in headless Chromium, the
MediaWiki API and its visual editor's API).

    tests/manual/php_editing.py path/to/package

Needs (installed by hand, not part of the build): wordpress, mediawiki,
php8.2-intl, mariadb-server, php-cli, php-cgi, chromium, python3-websocket.
Runs as root: while it runs it writes /etc/wordpress/config-localhost.php,
/etc/wordpress/config-127.0.0.1.php and /var/lib/mediawiki/LocalSettings.php
and removes them at the end. Zuvo answers as http://localhost:PORT, php -S as
http://127.0.0.1:PORT, so each has a database of its own. All traffic stays
on this machine.
"""
import base64
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from php_apps import Client as PageClient, compare, free_port, start_mariadb, title, wait_port  # noqa: E402


class Client(PageClient):
    """The page client of php_apps, plus JSON requests."""

    def json(self, path, body, headers):
        h = {"Content-Type": "application/json"}
        h.update(headers)
        s, hd, b = self.request(path, data=json.dumps(body).encode(), headers=h)
        try:
            return s, json.loads(b)
        except ValueError:
            return s, {"raw": b[:300]}


# --- headless Chromium through its DevTools protocol --------------------------

class Browser:
    def __init__(self, tmp):
        import websocket  # python3-websocket
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
             "--disable-dev-shm-usage", "--no-first-run", "--remote-debugging-port=%d" % self.port,
             "--user-data-dir=" + os.path.join(tmp, "chromium"), "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=tmp))
        wait_port(self.port)
        for _ in range(100):
            try:
                pages = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json" % self.port))
                page = [p for p in pages if p.get("type") == "page"][0]
                break
            except Exception:
                time.sleep(0.2)
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=120)
        self.n = 0
        self.call("Page.enable")
        self.call("Network.enable")

    def call(self, method, **params):
        self.n += 1
        self.ws.send(json.dumps({"id": self.n, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == self.n:
                return msg.get("result", msg.get("error"))

    def set_cookies(self, jar, url):
        for c in jar:
            self.call("Network.setCookie", name=c.name, value=c.value, url=url, path=c.path or "/")

    def open(self, url, wait=60):
        self.call("Page.navigate", url=url)
        end = time.time() + wait
        while time.time() < end:
            r = self.eval("document.readyState")
            if r == "complete":
                return True
            time.sleep(0.3)
        return False

    def eval(self, expr, await_promise=False):
        r = self.call("Runtime.evaluate", expression=expr, awaitPromise=await_promise, returnByValue=True,
                      timeout=90000)
        return (r or {}).get("result", {}).get("value")

    def close(self):
        try:
            self.ws.close()
        finally:
            self.proc.terminate()
            self.proc.wait(10)


# --- WordPress ---------------------------------------------------------------

BLOCK_EDITOR_SAVE = r"""
(async () => {
  const until = async (test, ms) => { const end = Date.now() + ms;
    while (Date.now() < end) { try { if (test()) return true; } catch (e) {} await new Promise(r => setTimeout(r, 200)); }
    return false; };
  if (!await until(() => wp.data.select('core/editor').getCurrentPostId(), 60000)) return 'editor not ready';
  const { dispatch, select } = wp.data;
  dispatch('core/editor').editPost({ title: 'Edited in the block editor', status: 'publish' });
  dispatch('core/block-editor').insertBlocks(
      wp.blocks.createBlock('core/paragraph', { content: 'Typed through __SERVER__ ü' }));
  await dispatch('core/editor').savePost();
  await until(() => !select('core/editor').isSavingPost(), 30000);
  const notices = select('core/notices').getNotices().map(n => n.content).join(' | ');
  return JSON.stringify({ saved: select('core/editor').didPostSaveRequestSucceed(),
                          id: select('core/editor').getCurrentPostId(), notices });
})()
"""


def wordpress_steps(c, server_name, browser):
    out = []
    s, h, b = c.request("/wp-admin/install.php")
    out.append(("installer", s, "weblog_title" in b))
    s, h, b = c.request("/wp-admin/install.php?step=2", {
        "weblog_title": "Zuvo try", "user_name": "tester", "admin_password": "Secret-Pass-4-Zuvo",
        "admin_password2": "Secret-Pass-4-Zuvo", "pw_weak": "1", "admin_email": "tester@example.com",
        "blog_public": "0", "Submit": "Install WordPress", "language": ""})
    out.append(("install", s, "Success!" in b or "already installed" in b))
    c.request("/wp-login.php")  # sets the test cookie
    s, h, b = c.request("/wp-login.php", {"log": "tester", "pwd": "Secret-Pass-4-Zuvo", "wp-submit": "Log In",
                                          "redirect_to": "/wp-admin/", "testcookie": "1"})
    out.append(("login answer", s, h.get("Location", "").split("//")[-1].split("/", 1)[-1]))
    s, h, b = c.request("/wp-admin/")
    out.append(("dashboard", s, "Dashboard" in title(b)))
    s, h, b = c.request("/wp-admin/post-new.php")
    m = re.search(r'createNonceMiddleware\(\s*"([0-9a-f]+)"', b)
    nonce = m.group(1) if m else ""
    out.append(("block editor page has a REST nonce", s, bool(nonce)))
    rest = "/index.php?rest_route="
    s, j = c.json(rest + "/wp/v2/posts", {"title": "No nonce", "status": "publish"}, {})
    out.append(("REST create without nonce refused", s, j.get("code")))
    s, j = c.json(rest + "/wp/v2/posts", {"title": "Through the REST API", "status": "publish",
                                          "content": "<!-- wp:paragraph --><p>Body ü</p><!-- /wp:paragraph -->"},
                  {"X-WP-Nonce": nonce})
    post = j.get("id")
    out.append(("REST create with X-WP-Nonce", s, j.get("status"), j.get("title", {}).get("raw")))
    s, j = c.json(rest + "/wp/v2/posts/%s" % post, {"title": "Renamed by PUT"},
                  {"X-WP-Nonce": nonce, "X-HTTP-Method-Override": "PUT"})
    out.append(("REST update (X-HTTP-Method-Override)", s, j.get("title", {}).get("raw")))
    png = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==")
    s, h, b = c.request(rest + "/wp/v2/media", data=png, headers={
        "X-WP-Nonce": nonce, "Content-Type": "image/png", "Content-Disposition": 'attachment; filename="dot.png"'})
    try:
        media = json.loads(b)
    except ValueError:
        media = {"raw": b[:200]}
    out.append(("REST media upload (Content-Disposition)", s, media.get("mime_type"),
                bool(media.get("source_url"))))
    s, h, b = c.request("/?p=%s" % post)
    out.append(("post page", s, "Renamed by PUT" in b and "Body ü" in b, h.get("Location")))
    s, h, b = c.request("/wp-comments-post.php", {"comment": "A comment through the form", "comment_post_ID":
                                                   str(post), "comment_parent": "0"})
    out.append(("comment form answer", s, h.get("Location", "").split("#")[-1][:8]))
    s, h, b = c.request("/?p=%s" % post)
    out.append(("comment shown", s, "A comment through the form" in b))
    # Uploads through the media page's form (multipart), as the classic uploader sends them.
    s, h, b = c.request("/wp-admin/media-new.php?browser-uploader")
    m = re.search(r'name="_wpnonce" value="([0-9a-f]+)"', b)
    boundary = "----ZuvoTryBoundary"
    body = ("--%s\r\nContent-Disposition: form-data; name=\"_wpnonce\"\r\n\r\n%s\r\n"
            "--%s\r\nContent-Disposition: form-data; name=\"html-upload\"\r\n\r\nUpload\r\n"
            "--%s\r\nContent-Disposition: form-data; name=\"async-upload\"; filename=\"big.png\"\r\n"
            "Content-Type: image/png\r\n\r\n" % (boundary, m.group(1) if m else "", boundary, boundary)).encode()
    body += png + b"\0" * (3 << 20) + ("\r\n--%s--\r\n" % boundary).encode()
    s, h, b = c.request("/wp-admin/media-new.php", data=body,
                        headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
    out.append(("3 MB upload through the media form", s, h.get("Location", "").split("/")[-1][:20]))
    # A lost password mail: mail() must work for WordPress to say it was sent.
    s, h, b = c.request("/wp-login.php?action=lostpassword", {"user_login": "tester", "redirect_to": "",
                                                               "wp-submit": "Get New Password"})
    out.append(("lost password mail", s, h.get("Location", "").split("?")[-1] or
                ("could not be sent" in b and "mail() failed")))
    s, h, b = c.request("/index.php", method="HEAD")
    out.append(("HEAD /index.php", s, h.get("Content-Type"), b == ""))
    s, h, b = c.request(rest + "/wp/v2/posts&per_page=1", headers={"If-None-Match": "x", "Origin": c.base})
    out.append(("REST list with Origin", s, h.get("X-WP-Total") is not None))

    if browser:
        browser.set_cookies(c.jar, c.base)
        loaded = browser.open(c.base + "/wp-admin/post-new.php")
        raw = browser.eval(BLOCK_EDITOR_SAVE.replace("__SERVER__", server_name), await_promise=True)
        try:
            saved = json.loads(raw)
        except (TypeError, ValueError):
            saved = {"saved": False, "notices": raw}
        out.append(("block editor in Chromium saves and publishes", loaded, saved.get("saved"),
                    saved.get("notices")))
        browser.open(c.base + "/?p=%s" % saved.get("id"))
        text = browser.eval("document.body.innerText") or ""
        out.append(("Chromium shows the edited post", "Typed through %s ü" % server_name in text,
                    "Edited in the block editor" in text))
    return out


# --- MediaWiki -----------------------------------------------------------------

def mediawiki_steps(c, server_name, browser):
    out = []
    s, h, b = c.request("/index.php?title=Main_Page")
    out.append(("main page", s, title(b)))
    s, h, b = c.request("/api.php?action=query&meta=tokens&type=login&format=json")
    token = json.loads(b)["query"]["tokens"]["logintoken"] if s == 200 else ""
    s, h, b = c.request("/api.php", {"action": "login", "lgname": "Tester", "lgpassword": "Secret-Pass-4-Zuvo",
                                     "lgtoken": token, "format": "json"})
    out.append(("API login", s, json.loads(b).get("login", {}).get("result") if s == 200 else b[:100]))
    s, h, b = c.request("/api.php?action=query&meta=tokens&format=json")
    csrf = json.loads(b)["query"]["tokens"]["csrftoken"]
    s, h, b = c.request("/api.php", {"action": "edit", "title": "Zuvo try", "text": "Written through the API ü\n\n"
                                     "[[Main Page]]", "summary": "try", "token": csrf, "format": "json"},
                        headers={"Api-User-Agent": "zuvo-try/1.0", "X-Requested-With": "XMLHttpRequest"})
    answer = json.loads(b) if s == 200 else {}
    out.append(("API edit", s, answer.get("edit", {}).get("result") or b[:160]))
    # A header the API reads: a write module refuses it, a read module takes it.
    s, h, b = c.request("/api.php", {"action": "edit", "title": "Zuvo try", "appendtext": "x", "token": csrf,
                                     "format": "json"}, headers={"Promise-Non-Write-API-Action": "1"})
    out.append(("API sees Promise-Non-Write-API-Action", s, json.loads(b).get("error", {}).get("code")))
    s, h, b = c.request("/index.php?title=Zuvo_try&action=edit")
    hidden = {}
    m = re.search(r'<form[^>]*id="editform".*?</form>', b, re.S)
    for tag in re.findall(r"<input[^>]*>", m.group(0) if m else ""):
        n, v = re.search(r'name="([^"]*)"', tag), re.search(r'value="([^"]*)"', tag)
        if n and 'type="hidden"' in tag:
            hidden[html.unescape(n.group(1))] = html.unescape(v.group(1)) if v else ""
    out.append(("edit form", s, "wpEditToken" in hidden))
    form = dict(hidden, wpTextbox1="Written through the edit form ü", wpSummary="form", wpSave="Save changes")
    s, h, b = c.request("/index.php?title=Zuvo_try&action=submit", form)
    out.append(("form save answer", s, h.get("Location", "").split("title=")[-1][:20] or title(b)))
    s, h, b = c.request("/index.php?title=Zuvo_try")
    out.append(("saved page", s, "Written through the edit form ü" in b))
    s, h, b = c.request("/index.php?title=Zuvo_try&action=history")
    out.append(("history has two revisions", s, b.count("mw-changeslist-date") >= 2))
    s, h, b = c.request("/rest.php/v1/page/Zuvo_try", headers={"If-None-Match": "\"x\""})
    out.append(("REST page through path info", s, json.loads(b).get("title") if s == 200 else b[:80]))
    # The visual editor's own API, which asks the wiki's REST interface over
    # HTTP for the page's HTML (a request to the same server while one runs).
    s, h, b = c.request("/api.php?action=visualeditor&paction=parse&page=Zuvo_try&format=json",
                        headers={"Api-User-Agent": "zuvo-try/1.0"})
    try:
        ve = json.loads(b).get("visualeditor", {})
        out.append(("visual editor loads the page", s, ve.get("result"), "edit form" in ve.get("content", "")))
    except ValueError:
        out.append(("visual editor loads the page", s, b[:120]))
    s, h, b = c.request("/api.php?action=query&meta=tokens&format=json")
    csrf = json.loads(b)["query"]["tokens"]["csrftoken"]
    s, h, b = c.request("/api.php", {"action": "visualeditoredit", "paction": "save", "page": "Zuvo try",
                                     "html": "<p>Saved by the visual editor's API ü</p>", "summary": "ve",
                                     "token": csrf, "format": "json"})
    try:
        out.append(("visual editor saves", s, json.loads(b).get("visualeditoredit", {}).get("result")
                    or b[:120]))
    except ValueError:
        out.append(("visual editor saves", s, b[:120]))
    s, h, b = c.request("/load.php?modules=startup&only=scripts&skin=vector")
    out.append(("load.php scripts", s, len(b) > 1000))
    if browser:
        browser.open(c.base + "/index.php?title=Zuvo_try")
        text = browser.eval("document.body.innerText") or ""
        out.append(("Chromium shows the page", "Saved by the visual editor's API ü" in text))
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    package = os.path.abspath(sys.argv[1])
    tmp = tempfile.mkdtemp(prefix="zuvo-editing-")
    procs = []
    written = []
    try:
        # MariaDB on a loopback port with one database per server.
        db_port = start_mariadb(tmp, procs, "CREATE DATABASE wp_zuvo; CREATE DATABASE wp_phps;")
        for host, db in (("localhost", "wp_zuvo"), ("127.0.0.1", "wp_phps")):
            path = "/etc/wordpress/config-%s.php" % host
            with open(path, "w") as f:
                f.write("<?php\ndefine('DB_NAME', '%s');\ndefine('DB_USER', 'tester');\n"
                        "define('DB_PASSWORD', 'secret');\ndefine('DB_HOST', '127.0.0.1:%d');\n"
                        "define('WP_CONTENT_DIR', '%s/wp-content');\n" % (db, db_port, tmp))
            written.append(path)
        shutil.copytree("/var/lib/wordpress/wp-content", os.path.join(tmp, "wp-content"), symlinks=True)
        # A sender WordPress accepts (it refuses wordpress@localhost, having no
        # dot in its domain), as a site with a real name has.
        os.makedirs(os.path.join(tmp, "wp-content", "mu-plugins"), exist_ok=True)
        with open(os.path.join(tmp, "wp-content", "mu-plugins", "sender.php"), "w") as f:
            f.write("<?php add_filter('wp_mail_from', function () { return 'wordpress@example.com'; });\n")

        # MediaWiki on SQLite, one database per server, installed by its own script.
        wiki = os.path.join(tmp, "wiki")
        os.makedirs(wiki)
        for db in ("wiki_zuvo", "wiki_phps"):
            subprocess.run(["php", "/usr/share/mediawiki/maintenance/install.php", "--dbtype=sqlite",
                            "--dbpath=" + wiki, "--dbname=" + db, "--server=http://localhost", "--scriptpath=",
                            "--pass=Secret-Pass-4-Zuvo", "--confpath=" + tmp, "ZuvoTry", "Tester"],
                           check=True, stdout=subprocess.DEVNULL)
            os.rename(os.path.join(tmp, "LocalSettings.php"), os.path.join(tmp, "LocalSettings-%s.php" % db))
        settings = open(os.path.join(tmp, "LocalSettings-wiki_zuvo.php")).read()
        settings = re.sub(r'\$wgServer = "[^"]*";', "$wgServer = WebRequest::detectServer();", settings)
        settings = re.sub(r'\$wgDBname = "[^"]*";', "$wgDBname = (strpos($_SERVER['HTTP_HOST'] ?? '', "
                          "'localhost') === 0) ? 'wiki_zuvo' : 'wiki_phps';", settings)
        settings += "\n$wgEnableUploads = true;\n$wgUploadDirectory = '%s/images';\n" % tmp
        settings += "wfLoadExtension('VisualEditor');\n$wgDefaultUserOptions['visualeditor-enable'] = 1;\n"
        os.makedirs(os.path.join(tmp, "images"))
        local = "/var/lib/mediawiki/LocalSettings.php"
        with open(local, "w") as f:
            f.write(settings)
        written.append(local)
        subprocess.run(["chown", "-R", "root", tmp])

        browser = None
        try:
            browser = Browser(tmp)
        except Exception as e:  # no python3-websocket or chromium: the rest still runs
            print("headless Chromium not used: %r" % (e,))

        results = {}
        for app, site in (("wordpress", "/usr/share/wordpress"), ("mediawiki", "/usr/share/mediawiki")):
            www = os.path.join(package, "www")
            if os.path.islink(www):
                os.remove(www)
            elif os.path.isdir(www):
                os.rename(www, www + ".sample")
            os.symlink(site, www)
            # Free ports in place of the sample's HTTP and SMTP ports (and
            # where PHP's mail() finds the latter); the rest as shipped.
            zport, smtp = free_port(), free_port()
            ini = open(os.path.join(package, "http.ini")).read()
            ini = re.sub(r"(?m)^Port=8080$", "Port=%d" % zport, ini)
            ini = re.sub(r"(?m)^Port=2525$", "Port=%d" % smtp, ini)
            ini = re.sub(r"(?m)^AllowMultipleInstance=0$", "AllowMultipleInstance=1", ini)
            with open(os.path.join(package, "http.ini.try"), "w") as f:
                f.write(ini)
            php_ini = os.path.join(package, "php", "php.ini")
            text = open(php_ini).read()
            text = re.sub(r"--port=[0-9]+", "--port=%d" % smtp, text)
            text = re.sub(r"(?m)^smtp_port = [0-9]+$", "smtp_port = %d" % smtp, text)
            with open(php_ini, "w") as f:
                f.write(text)
            run = os.path.join(tmp, "run-" + app)
            os.makedirs(run, mode=0o700)
            ztmp = os.path.join(tmp, "ztmp-" + app)
            os.makedirs(ztmp, mode=0o700)
            env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=run, TMPDIR=ztmp)
            zuvo = subprocess.Popen([os.path.join(package, "Zuvo"), os.path.join(package, "http.ini.try")],
                                    cwd=package, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            pport = free_port()
            phps = subprocess.Popen(["php", "-S", "127.0.0.1:%d" % pport, "-t", site], cwd=site,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs += [zuvo, phps]
            if not (wait_port(zport) and wait_port(pport)):
                sys.exit("a server did not start")
            steps = wordpress_steps if app == "wordpress" else mediawiki_steps
            res = []
            for base, name in (("http://localhost:%d" % zport, "Zuvo"), ("http://127.0.0.1:%d" % pport, "php -S")):
                t0 = time.time()
                res.append([tuple(str(v).replace(base, "BASE") for v in step)
                            for step in steps(Client(base), name.replace(" ", ""), browser)])
                print("%s through %s: %.1f s" % (app, name, time.time() - t0))
            results[app] = res
            store = os.path.join(ztmp, "ZuvoSample", "mail")
            mails = [open(os.path.join(store, n), errors="replace").read() for n in
                     (os.listdir(store) if os.path.isdir(store) else [])]
            print("%s: %d message(s) in Zuvo's mail store%s" % (app, len(mails), "".join(
                "\n  " + (re.search(r"(?m)^Subject: .*$", m) or re.search(r".*", m)).group(0) for m in mails)))
            for p in (zuvo, phps):
                p.terminate()
                p.wait(70)
        ok = all([compare(app, *results[app], alike=None) for app in results])
        print("same as php -S" if ok else "DIFFERENCES")
        if browser:
            browser.close()
        return 0 if ok else 1
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        for path in written:
            if os.path.exists(path):
                os.remove(path)
        www = os.path.join(package, "www")
        if os.path.islink(www):
            os.remove(www)
            if os.path.isdir(www + ".sample"):
                os.rename(www + ".sample", www)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
