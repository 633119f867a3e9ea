#!/usr/bin/env python3
"""The web interface in a real browser: Debian's chromium, headless, driven
through chromedriver against `tarnfetch-fetch --serve` and a small file server
on loopback that answers ranges and holds a download at a gate.

usage: webui_browser_test.py --fetch PATH [--screenshots DIR]
"""

import argparse
import hashlib
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

PASSWORD = "correct horse battery staple"
PREFIX = "QOR_PANEK_T4:"
BOUND = 60  # seconds; only ends a broken run, nothing waits for it
BIG = bytes((i * 2654435761 >> 13) & 0xFF for i in range(3 * 1024 * 1024 + 7))
MARKUP_NAME = "&lt;img src=x onerror=alert(1)&gt; &amp; x.bin"
MARKUP_BODY = b"markup file\n" * 1000
ARGS = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FileServer(http.server.ThreadingHTTPServer):
    """Serves /big.bin (held at the gate after its first 64 KiB until opened)
    and /markup.bin (named by Content-Disposition), with ranges."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), FileHandler)
        self.gate = threading.Event()
        self.held = threading.Event()


class FileHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/big.bin":
            body, headers = BIG, {}
        elif self.path == "/markup.bin":
            body, headers = MARKUP_BODY, {"Content-Disposition": 'attachment; filename="%s"' % MARKUP_NAME}
        else:
            self.send_error(404)
            return
        first, last = 0, len(body) - 1
        match = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
        if match:
            first = int(match.group(1))
            if match.group(2):
                last = min(last, int(match.group(2)))
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(body)))
        else:
            self.send_response(200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", '"v1"')
        self.send_header("Content-Length", str(last - first + 1))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        part = body[first:last + 1]
        try:
            if body is BIG and not self.server.gate.is_set():
                self.wfile.write(part[:65536])
                self.wfile.flush()
                self.server.held.set()
                self.server.gate.wait(BOUND)
                part = part[65536:]
            self.wfile.write(part)
        except OSError:
            pass  # the client went away (a paused download)


class ForgeryServer(http.server.ThreadingHTTPServer):
    """Another port of 127.0.0.1: the same site, another origin."""

    daemon_threads = True

    def __init__(self, target):
        super().__init__(("127.0.0.1", 0), ForgeryHandler)
        self.target = target


class ForgeryHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        add = self.server.target + "api/downloads/add"
        forged = json.dumps({"Url": "http://127.0.0.1:9/forged.bin", "Start": True})
        page = """<!DOCTYPE html><html><body>
<form id="f" method="POST" action="%s" enctype="text/plain"><input type="hidden" name='%s' value='"}'></form>
<script>
fetch(%s, {method: "POST", mode: "no-cors", credentials: "include",
           headers: {"Content-Type": "text/plain"}, body: %s})
  .finally(() => { document.title = "fetched"; document.getElementById("f").submit(); });
</script></body></html>""" % (add, forged[:-1] + ',"x":"', json.dumps(add), json.dumps(forged))
        data = page.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def serve_in_background(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return "http://127.0.0.1:%d/" % server.server_address[1]


class WebUiInBrowser(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tarnfetch-webui-")
        self.addCleanup(shutil.rmtree, self.root, True)
        data, self.downloads, self.films = (os.path.join(self.root, n) for n in ("data", "downloads", "films"))
        for folder in (data, self.downloads, self.films):
            os.makedirs(folder)
        self.port = free_port()
        settings = {
            "DownloadFolder": self.downloads,
            "Categories": [{"Name": "Films", "SaveFolder": self.films}, {"Name": "Music", "SaveFolder": None}],
            "WebUiEnabled": True,
            "WebUiPort": self.port,
            "WebUiUsername": "admin",
            "WebUiPasswordHash": hashlib.sha256((PREFIX + PASSWORD).encode()).hexdigest().upper(),
        }
        with open(os.path.join(data, "settings.json"), "w") as f:
            json.dump(settings, f, indent=2)

        env = dict(os.environ)
        for name in ("HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"):
            env[name] = os.path.join(self.root, name.lower())
            os.makedirs(env[name], mode=0o700)
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(name, None)
        self.fetch_command = [ARGS.fetch, "--data", data, "--out", self.downloads, "--serve"]
        self.fetch_env = env
        self.start_fetch()
        self.addCleanup(self.stop_fetch)
        self.base = "http://127.0.0.1:%d/" % self.port

        self.files = FileServer()
        self.files_base = serve_in_background(self.files)
        self.addCleanup(self.files.server_close)
        self.addCleanup(self.files.shutdown)
        self.addCleanup(self.files.gate.set)

        options = Options()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for argument in ("--headless=new", "--disable-gpu", "--window-size=1100,900", "--no-proxy-server",
                         "--no-first-run", "--disable-extensions", "--user-data-dir=" + os.path.join(self.root, "chromium"),
                         "--host-resolver-rules=MAP rebind.test 127.0.0.1"):
            options.add_argument(argument)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # chromium refuses to run as root with its sandbox
        driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
        self.browser = webdriver.Chrome(service=Service(executable_path=driver), options=options)
        self.addCleanup(self.browser.quit)

    def start_fetch(self):
        self.fetch = subprocess.Popen(self.fetch_command, env=self.fetch_env, stdout=subprocess.PIPE,
                                      stderr=sys.stderr, text=True)
        line = self.fetch.stdout.readline()
        self.assertIn("serving http://127.0.0.1:%d/" % self.port, line)

    def stop_fetch(self):
        self.fetch.stdout.close()
        if self.fetch.poll() is None:
            self.fetch.terminate()
            try:
                self.fetch.wait(30)
            except subprocess.TimeoutExpired:
                self.fetch.kill()

    # Helpers over the page.
    def wait(self, condition, message):
        try:
            # An element the page drew again between finding and reading it: look again.
            return WebDriverWait(self.browser, BOUND, poll_frequency=0.1,
                                 ignored_exceptions=(StaleElementReferenceException,)).until(lambda _: condition())
        except WebDriverException:
            self.fail("%s; the list: %r" % (message, self.rows()))

    def element(self, id_):
        return self.browser.find_element(By.ID, id_)

    def visible(self, id_):
        return self.element(id_).is_displayed()

    # The list is drawn again every 1.5 s: rows are read, and buttons
    # clicked, in one step inside the page.
    def rows(self):
        return self.browser.execute_script("""
            return [...document.querySelectorAll('#list .item')].map(card => ({
                name: card.querySelector('.name').textContent,
                status: card.querySelector('.status').textContent,
                buttons: [...card.querySelectorAll('button')].map(b => b.textContent)}));""")

    def row(self, name):
        return next((r for r in self.rows() if r["name"] == name), None)

    def status_of(self, name):
        r = self.row(name)
        return r["status"] if r else ""

    def click_in(self, name, label):
        clicked = self.browser.execute_script("""
            const [name, label] = arguments;
            for (const card of document.querySelectorAll('#list .item'))
                if (card.querySelector('.name').textContent === name)
                    for (const b of card.querySelectorAll('button'))
                        if (b.textContent === label) { b.click(); return true; }
            return false;""", name, label)
        self.assertTrue(clicked, "no %s button for %s" % (label, name))

    def add(self, url, category):
        self.element("url").send_keys(url)
        # The options are made again at every refresh: the choice is made in one step inside the page.
        label = category or "(No category)"
        chose = lambda: self.browser.execute_script("""
            const select = document.getElementById('cat');
            const option = [...select.options].find(o => o.textContent === arguments[0]);
            if (!option) return false;
            select.value = option.value;
            select.dispatchEvent(new Event('change', {bubbles: true}));
            return true;""", label)
        self.wait(chose, "the category %s listed" % label)
        self.element("addbtn").click()

    def test_every_step_of_a_user_session(self):
        b = self.browser
        b.get(self.base)
        self.assertEqual(b.title, "Tarnfetch WebUI")
        self.wait(lambda: self.visible("login"), "the sign-in card shows")
        self.assertFalse(self.visible("main"))

        # Wrong, then right.
        self.element("pass").send_keys("wrong password")
        self.element("signin").click()
        self.wait(lambda: self.element("err").text == "Invalid credentials", "a wrong password is refused")
        self.assertFalse(self.visible("main"))
        self.element("pass").clear()
        self.element("pass").send_keys(PASSWORD)
        self.element("signin").click()
        self.wait(lambda: self.visible("main"), "signed in")
        self.assertFalse(self.visible("login"))
        self.assertEqual(self.rows(), [])
        self.assertIn("0 active", self.element("stats").text)

        # Add with a category; the download is held at the gate while running.
        self.add(self.files_base + "big.bin", "Films")
        self.wait(lambda: self.files.held.is_set(), "the download reaches the server")
        self.wait(lambda: self.status_of("big.bin").startswith(("Downloading", "Connecting")), "the download runs")
        self.assertIn("[Films]", self.status_of("big.bin"))

        # Pause, resume, and let it complete into the category's folder.
        self.click_in("big.bin", "Pause")
        self.wait(lambda: self.status_of("big.bin").startswith("Paused"), "paused")
        self.click_in("big.bin", "Resume")
        self.wait(lambda: not self.status_of("big.bin").startswith("Paused"), "resumed")
        self.files.gate.set()
        self.wait(lambda: self.status_of("big.bin").startswith("Completed"), "completed")
        with open(os.path.join(self.films, "big.bin"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(BIG).hexdigest())
        self.assertEqual(self.row("big.bin")["buttons"], ["Delete"])

        # A name with markup in it is shown as the very text it is.
        self.add(self.files_base + "markup.bin", "")
        self.wait(lambda: self.status_of(MARKUP_NAME).startswith("Completed"), "the markup-named file completes")
        self.assertEqual(b.find_elements(By.CSS_SELECTOR, "#list b, #list img"), [])
        with open(os.path.join(self.downloads, MARKUP_NAME), "rb") as f:
            self.assertEqual(f.read(), MARKUP_BODY)
        os.makedirs(ARGS.screenshots, exist_ok=True)
        b.save_screenshot(os.path.join(ARGS.screenshots, "webui-list.png"))

        # Alternative speed on and off.
        self.element("alt").click()
        self.wait(lambda: self.element("alt").get_attribute("class") == "warn", "alt speed on")
        self.element("alt").click()
        self.wait(lambda: self.element("alt").get_attribute("class") == "", "alt speed off")

        # A page on another port of this machine (same site: the Lax cookie
        # goes along) posts a forged add: nothing is added.
        forgery = ForgeryServer(self.base)
        forgery_base = serve_in_background(forgery)
        self.addCleanup(forgery.server_close)
        self.addCleanup(forgery.shutdown)
        b.get(forgery_base)
        self.wait(lambda: b.current_url.startswith(self.base), "the forged form was posted")
        self.assertIn("forbidden", b.page_source)
        b.get(self.base)
        self.wait(lambda: self.visible("main") and len(self.rows()) == 2, "still signed in, the list as it was")
        self.assertIsNone(self.row("http://127.0.0.1:9/forged.bin"))
        self.assertNotIn("forged", b.page_source)

        # Delete, then sign out.
        self.click_in("big.bin", "Delete")
        self.wait(lambda: self.row("big.bin") is None, "deleted")
        self.assertEqual(len(self.rows()), 1)
        self.element("logout").click()
        self.wait(lambda: self.visible("login"), "signed out")
        b.get(self.base)
        self.wait(lambda: self.visible("login"), "the session has ended")

        # A name that resolves to this machine but is not one of its names
        # (DNS rebinding) gets no page.
        b.get("http://rebind.test:%d/" % self.port)
        self.assertEqual(b.find_elements(By.ID, "signin"), [])
        self.assertIn("forbidden", b.page_source)

    def test_a_failed_download_and_a_silent_program_say_so(self):
        b = self.browser
        b.get(self.base)
        self.wait(lambda: self.visible("login"), "the sign-in card shows")
        self.assertFalse(self.visible("down"))
        self.element("pass").send_keys(PASSWORD + Keys.ENTER)
        self.wait(lambda: self.visible("main"), "signed in")

        # A failed download shows the reason its status carries.
        missing = self.files_base + "missing.bin"  # never named: its link stands for it
        self.add(missing, "")
        self.wait(lambda: self.status_of(missing).startswith("Error"), "the download fails")
        reason = self.browser.execute_script("""
            const card = [...document.querySelectorAll('#list .item')]
                .find(c => c.querySelector('.name').textContent === arguments[0]);
            const line = card && card.querySelector('.fail');
            return line ? line.textContent : null;""", missing)
        self.assertIsNotNone(reason, "no reason shown for the failed download")
        self.assertIn("404", reason)
        self.assertFalse(self.visible("down"))

        # The program goes away: a line says so over the list kept as it was.
        self.stop_fetch()
        self.wait(lambda: self.visible("down"), "the page says the program cannot be reached")
        self.assertEqual(self.element("down").text, "Tarnfetch cannot be reached.")
        self.assertTrue(self.visible("main"))
        self.assertIsNotNone(self.row(missing))
        os.makedirs(ARGS.screenshots, exist_ok=True)
        b.save_screenshot(os.path.join(ARGS.screenshots, "webui-unreachable.png"))
        b.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                          {"width": 390, "height": 780, "deviceScaleFactor": 1, "mobile": True})
        self.assertTrue(self.fits("down"))
        b.save_screenshot(os.path.join(ARGS.screenshots, "webui-unreachable-390.png"))
        b.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

        # It answers again (a new run: the session has ended) and the line goes.
        self.start_fetch()
        self.wait(lambda: not self.visible("down") and self.visible("login"), "the line clears when it answers")

    def fits(self, id_):
        """The element lies wholly inside the viewport's width, and the page does not scroll sideways."""
        return self.browser.execute_script("""
            const r = document.getElementById(arguments[0]).getBoundingClientRect();
            return r.width > 0 && r.left >= 0 && r.right <= window.innerWidth
                && document.documentElement.scrollWidth <= window.innerWidth;""", id_)

    def test_on_a_phone_enter_signs_in_and_refusals_say_why(self):
        b = self.browser
        os.makedirs(ARGS.screenshots, exist_ok=True)
        for width in (390, 360):
            with self.subTest(width=width):
                b.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                  {"width": width, "height": 780, "deviceScaleFactor": 1, "mobile": True})
                b.delete_all_cookies()
                b.get(self.base)
                self.wait(lambda: self.visible("login"), "the sign-in card shows")
                for id_ in ("login", "pass", "signin"):
                    self.assertTrue(self.fits(id_), "%s fits at %d px" % (id_, width))
                b.save_screenshot(os.path.join(ARGS.screenshots, "webui-signin-%d.png" % width))
                # Enter in the password box signs in.
                self.element("pass").send_keys(PASSWORD + Keys.ENTER)
                self.wait(lambda: self.visible("main"), "Enter signs in")
                for id_ in ("url", "cat", "addbtn", "alt", "logout"):
                    self.assertTrue(self.fits(id_), "%s fits at %d px" % (id_, width))

                # A refused link: the server's reason shows, and the link stays to be corrected.
                refused = "ftp://127.0.0.1/file-%d.bin" % width
                self.element("url").send_keys(refused + Keys.ENTER)
                self.wait(lambda: self.element("adderr").text == "Only http, https and magnet links can be added.",
                          "the refusal's reason shows")
                self.assertEqual(self.element("url").get_attribute("value"), refused)
                self.assertTrue(self.fits("adderr"))
                b.save_screenshot(os.path.join(ARGS.screenshots, "webui-refused-%d.png" % width))

                # Corrected, it goes in and the message goes away.
                self.element("url").clear()
                self.element("url").send_keys(self.files_base + "markup.bin" + Keys.ENTER)
                self.wait(lambda: self.element("adderr").text == "" and self.element("url").get_attribute("value") == "",
                          "the link is taken")
                self.wait(lambda: self.status_of(MARKUP_NAME).startswith("Completed"), "the download completes")
                b.save_screenshot(os.path.join(ARGS.screenshots, "webui-list-%d.png" % width))
        b.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        b.get(self.base)
        self.wait(lambda: self.visible("main"), "still signed in at desktop width")
        self.assertTrue(self.fits("addbtn"))
        b.save_screenshot(os.path.join(ARGS.screenshots, "webui-desktop.png"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--fetch", required=True)
    parser.add_argument("--screenshots", default=os.path.join(tempfile.gettempdir(), "tarnfetch-screenshots"))
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
