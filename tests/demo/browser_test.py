#!/usr/bin/env python3
"""The demo page in headless Chromium, through routegate, with the demo engine behind it.

    browser_test.py --routegate path/to/routegate [--screenshot out.png]
                    [--phone-screenshot out.png] [unittest options]

--screenshot (or DEMO_SCREENSHOT) saves the page with its route drawn; the README's picture comes
from there. --phone-screenshot (or DEMO_PHONE_SCREENSHOT) saves it at a phone's size. The browser
reaches only the test's own loopback address.
"""

import argparse
import base64
import json
import os
import re
import sys
import tempfile
import unittest
import urllib.request
from email.utils import parsedate_to_datetime

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from demo_processes import Engine, Routegate, candidate_port

WAIT_S = 20  # bounded waits for the page; generous for a loaded CI machine
WINDOW = (1200, 760)
PHONE = (390, 844)  # CSS pixels of a common phone
# Near the corners of the demo streets: a start in the north-east, a destination in the south-west.
START = (52.5200, 13.4050)
DESTINATION = (52.5163, 13.3777)
OFF_THE_STREETS = (52.5600, 13.3900)

options = argparse.Namespace(routegate=None, screenshot=os.environ.get("DEMO_SCREENSHOT"),
                             phone_screenshot=os.environ.get("DEMO_PHONE_SCREENSHOT"))


def chrome_options(profile_dir):
    o = webdriver.ChromeOptions()
    o.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--disable-gpu", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--no-first-run",
                 "--disable-default-apps", "--disable-extensions",
                 "--disable-dev-shm-usage",  # containers often have a tiny /dev/shm
                 f"--user-data-dir={profile_dir}",
                 # Every name resolves to nothing; the test uses the address 127.0.0.1 only.
                 "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                 f"--window-size={WINDOW[0]},{WINDOW[1]}"]:
        o.add_argument(flag)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    o.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    return o


class NetworkLog:
    """The browser's network events (Chrome's performance log), by request."""

    def __init__(self, driver):
        self.driver = driver

    def read(self):
        """Requests since the last read: a list of dicts with url, method, post_data, status,
        mime_type, headers (answer), request_headers (as sent) and failed (why no answer came,
        when none did), in the order they started."""
        requests = {}
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            params = message.get("params", {})
            r = requests.setdefault(params.get("requestId"), {"request_headers": {}})
            method = message["method"]
            if method == "Network.requestWillBeSent":
                req = params["request"]
                r.update(url=req["url"], method=req["method"], post_data=post_data(req))
            elif method == "Network.requestWillBeSentExtraInfo":
                r["request_headers"] = lower_keys(params["headers"])
            elif method == "Network.responseReceived":
                res = params["response"]
                r.update(status=res["status"], mime_type=res["mimeType"],
                         headers=lower_keys(res["headers"]))
            elif method == "Network.responseReceivedExtraInfo":
                r["wire_status"] = params["statusCode"]
            elif method == "Network.loadingFailed":
                r["failed"] = params["errorText"]
        return [r for r in requests.values() if "url" in r]


def post_data(request):
    if "postData" in request:
        return request["postData"]
    entries = request.get("postDataEntries", [])
    return b"".join(base64.b64decode(e.get("bytes", "")) for e in entries).decode() or None


def lower_keys(headers):
    return {k.lower(): v for k, v in headers.items()}


class DemoPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = Engine()
        cls.addClassCleanup(cls.engine.stop)
        cls.routegate = Routegate(options.routegate, cls.engine.url)
        cls.addClassCleanup(cls.routegate.stop)
        profile = tempfile.TemporaryDirectory(prefix="routegate-chromium-")
        cls.addClassCleanup(profile.cleanup)
        cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"),
                                      options=chrome_options(profile.name))
        cls.addClassCleanup(cls.driver.quit)
        cls.driver.set_page_load_timeout(WAIT_S)
        cls.driver.get("about:blank")  # away from the browser's own first page and its loads
        cls.network = NetworkLog(cls.driver)

    def setUp(self):
        self.network.read()  # what earlier tests left in the logs
        self.driver.get_log("browser")

    def open_page(self, routegate=None):
        self.driver.get((routegate or self.routegate).url + "/")
        self.wait_for(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"),
                      "the streets are drawn")

    def wait_for(self, condition, what):
        return WebDriverWait(self.driver, WAIT_S).until(condition, f"waiting until {what}")

    def click_map_at(self, lat, lon):
        """A real mouse click on the map where (lat, lon) is shown."""
        x, y = self.driver.execute_script(
            "const r = document.getElementById('map').getBoundingClientRect();"
            "const p = window.demo.map.latLngToContainerPoint([arguments[0], arguments[1]]);"
            "return [Math.round(r.left + p.x), Math.round(r.top + p.y)];", lat, lon)
        actions = ActionBuilder(self.driver, duration=0)
        actions.pointer_action.move_to_location(x, y).click()
        actions.perform()

    def error_text(self):
        """The error box's advice and, below it, the engine's or routegate's own words."""
        if not self.driver.find_element(By.ID, "error").is_displayed():
            return ""
        return (self.driver.find_element(By.ID, "error-advice").text,
                self.driver.find_element(By.ID, "error-detail").text)

    def hint(self):
        return self.driver.find_element(By.ID, "hint").text

    def retry_shown(self):
        return self.driver.find_element(By.ID, "retry").is_displayed()

    def show(self, *points):
        """Moves the map so that every point is on it."""
        self.driver.execute_script(
            "window.demo.map.fitBounds(arguments[0], {padding: [40, 40], animate: false})",
            [list(p) for p in points])

    def route_lines(self):
        return self.driver.find_elements(By.CSS_SELECTOR, "path.route-line")

    def test_a_route_is_drawn_then_errors_are_shown_plainly(self):
        self.open_page()
        self.network.read()
        self.click_map_at(*START)
        self.click_map_at(*DESTINATION)
        self.wait_for(lambda d: d.find_elements(By.CSS_SELECTOR, "#maneuvers li"),
                      "the maneuvers are listed")

        # What the page asked for, asked of the engine directly: the page shows that answer.
        posts = [r for r in self.network.read()
                 if r["url"].endswith("/route") and r["method"] == "POST"]
        self.assertEqual(len(posts), 1, posts)
        self.assertEqual(posts[0]["status"], 200)
        request = json.loads(posts[0]["post_data"])
        self.assertEqual(request["costing"], "auto")
        self.assertEqual(len(request["locations"]), 2)
        trip = self.ask_engine(posts[0]["post_data"])["trip"]

        lines = self.route_lines()
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0].get_attribute("d"), r"^M[-\d.]+ [-\d.]+(L[-\d.]+ [-\d.]+)+$")
        items = self.driver.find_elements(By.CSS_SELECTOR, "#maneuvers li")
        maneuvers = trip["legs"][0]["maneuvers"]
        self.assertEqual([li.text.splitlines()[0] for li in items],
                         [m["instruction"] for m in maneuvers])
        self.assertGreater(len(maneuvers), 2)  # a start, at least one turn, the arrival
        summary = self.driver.find_element(By.ID, "summary")
        self.assertEqual(float(summary.get_attribute("data-length")), trip["summary"]["length"])
        self.assertEqual(float(summary.get_attribute("data-time")), trip["summary"]["time"])
        self.assertIn(f"{trip['summary']['length']:.2f} km", summary.text)
        self.assertEqual(self.error_text(), "")
        if options.screenshot:
            self.driver.save_screenshot(options.screenshot)

        # Another costing asks again and gets another route.
        self.driver.find_element(By.CSS_SELECTOR, "input[value=pedestrian]").click()
        self.wait_for(lambda d: summary.get_attribute("data-time") != str(trip["summary"]["time"])
                      and d.find_elements(By.CSS_SELECTOR, "#maneuvers li"),
                      "the walking route is shown")
        self.assertGreater(float(summary.get_attribute("data-time")), trip["summary"]["time"])

        # The engine's refusal of a point off the streets names that point; its own words follow.
        cases = [  # (start, destination, the point named)
            (OFF_THE_STREETS, DESTINATION, "The start is"),
            (START, OFF_THE_STREETS, "The destination is"),
            (OFF_THE_STREETS, (OFF_THE_STREETS[0] + 0.003, OFF_THE_STREETS[1]), "Both points are"),
        ]
        for start, destination, named in cases:
            with self.subTest(start=start, destination=destination):
                self.show(start, destination)
                self.click_map_at(*start)
                self.click_map_at(*destination)
                self.wait_for(lambda d: self.error_text(), "an error is shown")
                advice, detail = self.error_text()
                self.assertRegex(advice, f"^{named} too far from the streets and paths[.] Click "
                                 "the map to start again, and set (it|them) nearer a street[.]$")
                self.assertEqual(detail,
                                 "400 Bad Request: No suitable edges near location (error 171)")
                self.assertEqual(self.hint(), "Click the map to start a new route.")
                self.assertFalse(self.retry_shown())  # the same points would fail again
                self.assertEqual(self.route_lines(), [])

        # With no engine behind it, routegate answers 502: the page says what to check, and
        # offers to ask again.
        nowhere = Routegate(options.routegate, f"http://127.0.0.1:{candidate_port()}/route")
        self.addCleanup(nowhere.stop)
        self.open_page(nowhere)
        self.click_map_at(*START)
        self.click_map_at(*DESTINATION)
        self.wait_for(lambda d: self.error_text(), "an error is shown")
        advice, detail = self.error_text()
        self.assertEqual(advice, "routegate got no answer from the routing engine. Check that the "
                         "engine is running (make run starts one), then ask again.")
        self.assertRegex(detail, r"^502 Bad Gateway: \S")
        self.assertEqual(self.hint(), "Click the map to start a new route.")
        self.assertTrue(self.retry_shown())
        self.assertEqual(self.route_lines(), [])
        self.assertFalse(self.driver.find_element(By.ID, "result").is_displayed())

        # With routegate out of reach as well, asking again says so; the hint no longer says the
        # page is asking.
        self.driver.execute_cdp_cmd("Network.enable", {})
        self.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        try:
            self.driver.find_element(By.ID, "retry").click()
            self.wait_for(lambda d: self.error_text() and self.error_text()[1].startswith(
                "The request failed"), "the failed request is told")
        finally:
            self.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
                "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        advice, _ = self.error_text()
        self.assertEqual(advice, "routegate cannot be reached. Check that it is still running "
                         "(make run), then ask again.")
        self.assertEqual(self.hint(), "Click the map to start a new route.")
        self.assertTrue(self.retry_shown())

    def test_on_a_phone_the_map_takes_the_width_and_the_panel_follows_below(self):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": PHONE[0], "height": PHONE[1], "deviceScaleFactor": 1, "mobile": True})
        self.addCleanup(self.driver.execute_cdp_cmd, "Emulation.clearDeviceMetricsOverride", {})
        self.open_page()
        box = self.driver.execute_script(
            "const box = (id) => document.getElementById(id).getBoundingClientRect().toJSON();"
            "return {map: box('map'), panel: box('panel'),"
            "        width: innerWidth, height: innerHeight};")
        self.assertEqual((box["width"], box["height"]), PHONE)
        self.assertEqual(box["map"]["width"], PHONE[0])
        self.assertGreaterEqual(box["map"]["height"], PHONE[1] / 2)
        self.assertGreaterEqual(box["panel"]["top"], box["map"]["bottom"])
        self.assertLessEqual(box["panel"]["bottom"], PHONE[1])

        # A route asked for there is drawn on the map and listed below it.
        self.click_map_at(*START)
        self.click_map_at(*DESTINATION)
        self.wait_for(lambda d: d.find_elements(By.CSS_SELECTOR, "#maneuvers li"),
                      "the maneuvers are listed")
        self.assertEqual(len(self.route_lines()), 1)
        self.assertEqual(self.driver.execute_script(
            "return document.getElementById('map').getBoundingClientRect().height"),
            box["map"]["height"])  # a long list scrolls in the panel; the map keeps its size
        if options.phone_screenshot:
            self.driver.save_screenshot(options.phone_screenshot)

    def ask_engine(self, body):
        request = urllib.request.Request(self.engine.url, data=body.encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=WAIT_S) as answer:
            return json.load(answer)

    def test_the_page_loads_with_its_content_types_and_revalidates(self):
        self.driver.execute_cdp_cmd("Network.clearBrowserCache", {})
        self.open_page()
        loaded = self.network.read()
        for r in loaded:  # nothing from elsewhere: no tile server, no CDN
            self.assertRegex(r["url"], "^(" + re.escape(self.routegate.url) + "/|data:)")
        first = {r["url"].removeprefix(self.routegate.url): r for r in loaded}
        expected = {
            "/": "text/html; charset=utf-8",
            "/static/app.css": "text/css; charset=utf-8",
            "/static/leaflet/leaflet.css": "text/css; charset=utf-8",
            "/static/app.js": "text/javascript; charset=utf-8",
            "/static/leaflet/leaflet.js": "text/javascript; charset=utf-8",
        }
        for path, content_type in expected.items():
            with self.subTest(path=path):
                self.assertIn(path, first)
                self.assertEqual(first[path]["status"], 200)
                self.assertEqual(first[path]["headers"]["content-type"], content_type)
        self.assertIn("/static/network.geojson", first)
        self.assertEqual(first["/static/network.geojson"]["status"], 200)

        # Nothing the page loads fails, its icon included; the console holds no error.
        for r in loaded:
            with self.subTest(url=r["url"]):
                self.assertNotIn("failed", r)
                self.assertLess(r["status"], 400)
        icon = self.driver.execute_script(
            "return document.querySelector('link[rel=icon]').href")
        with urllib.request.urlopen(icon, timeout=WAIT_S) as answer:
            self.assertEqual(answer.status, 200)
            self.assertEqual(answer.headers["Content-Type"], "image/svg+xml")
        self.assertEqual([e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"], [])

        # A reload asks again for the page with the date it was given, and is told it is unchanged.
        last_modified = first["/"]["headers"]["last-modified"]
        parsedate_to_datetime(last_modified)
        self.driver.refresh()
        self.wait_for(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"),
                      "the reloaded page has drawn the streets")
        again = [r for r in self.network.read() if r["url"] == self.routegate.url + "/"]
        self.assertEqual(len(again), 1, again)
        self.assertEqual(again[0]["request_headers"].get("if-modified-since"), last_modified)
        self.assertEqual(again[0].get("wire_status"), 304)


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--routegate", required=True)
    parser.add_argument("--screenshot", default=options.screenshot)
    parser.add_argument("--phone-screenshot", default=options.phone_screenshot)
    args, rest = parser.parse_known_args()
    options.routegate, options.screenshot = args.routegate, args.screenshot
    options.phone_screenshot = args.phone_screenshot
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
