"""The captive-portal page in a real browser, served by the real engine and fallback."""

import time
import unittest
import urllib.parse

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

import harness
from harness import Browser, TestServer

PAGE = "/zerlalink-portal.html"


class PortalPageTest(unittest.TestCase):
    mode = "ok"

    def setUp(self):
        self.server = TestServer(harness.ARGS.server, self.mode)
        self.addCleanup(self.server.close)
        self.browser = Browser()
        self.addCleanup(self.browser.close)
        self.driver = self.browser.driver
        self.addCleanup(lambda: self.browser.screenshot(harness.ARGS.screenshots,
                                                        self.id().split(".")[-1]))

    def open(self, query=""):
        self.driver.get(self.server.url + PAGE + query)
        WebDriverWait(self.driver, 10).until(EC.presence_of_element_located((By.ID, "submit")))

    def sign_in(self, user="alice", password="secret"):
        self.driver.find_element(By.ID, "username").send_keys(user)
        self.driver.find_element(By.ID, "password").send_keys(password)
        self.driver.find_element(By.ID, "submit").click()

    def status_text(self):
        return self.driver.find_element(By.ID, "status").text


class LoadAndSignIn(PortalPageTest):
    def test_title_assets_and_no_console_error(self):
        self.open()
        self.assertEqual(self.driver.title, "ZerlaLink Captive Portal")
        loaded = self.driver.execute_script(
            "return performance.getEntriesByType('resource').map(e => [e.name, e.responseStatus]);")
        names = {urllib.parse.urlparse(name).path: status for name, status in loaded}
        for asset in ("/assets/portal.js", "/assets/portal.css", "/assets/background.svg",
                      "/kalvoxa-icon.png"):
            self.assertIn(asset, names)
            self.assertEqual(names[asset], 200, asset)
        # The picture of the heading has decoded, so the icon really is a PNG.
        self.assertTrue(self.driver.execute_script(
            "const i = document.querySelector('h1 img'); return i.complete && i.naturalWidth > 0;"))
        self.assertEqual(self.browser.console_errors(), [])

    def test_posts_the_json_and_keeps_the_redirect(self):
        target = self.server.url + "/kalvoxa-icon.svg"
        self.open("?redirect=" + urllib.parse.quote(target, safe=""))
        note = self.driver.find_element(By.ID, "redirect")
        self.assertEqual(note.get_attribute("data-target"), target)
        self.sign_in()
        login = self.server.next_login(10)
        self.assertEqual(login, {"Username": "alice", "Password": "secret", "client_ip": "127.0.0.1"})
        WebDriverWait(self.driver, 10).until(EC.url_to_be(target))

    def test_a_script_address_is_not_followed(self):
        self.open("?redirect=" + urllib.parse.quote("javascript:alert(1)", safe=""))
        self.assertEqual(self.driver.find_elements(By.ID, "redirect"), [])
        self.sign_in()
        WebDriverWait(self.driver, 10).until(lambda d: self.status_text() == "Signed in.")
        self.assertTrue(self.driver.current_url.startswith(self.server.url + PAGE))


class Refusal(PortalPageTest):
    mode = "refuse"

    def test_shows_the_servers_refusal(self):
        self.open()
        self.sign_in(password="wrong")
        WebDriverWait(self.driver, 10).until(
            lambda d: self.status_text() == "wrong user name or password")
        self.assertTrue(self.driver.find_element(By.ID, "submit").is_enabled())
        self.assertEqual(self.browser.console_errors(), [])


class SlowLogin(PortalPageTest):
    mode = "slow"

    def test_signing_in_then_gives_up_at_ten_seconds(self):
        self.open()
        started = time.monotonic()
        self.sign_in()
        WebDriverWait(self.driver, 5).until(lambda d: self.status_text() == "Signing in\u2026")
        self.assertFalse(self.driver.find_element(By.ID, "submit").is_enabled())
        WebDriverWait(self.driver, 15).until(lambda d: "within 10 seconds" in self.status_text())
        waited = time.monotonic() - started
        self.assertGreaterEqual(waited, 9.5)
        self.assertLess(waited, 12.5, "the server answers at 13 s: the page must not wait for it")
        self.assertTrue(self.driver.find_element(By.ID, "submit").is_enabled())


if __name__ == "__main__":
    harness.main("server", "screenshots")
