#!/usr/bin/env python3
"""The demo engine: routes on the shipped streets, Valhalla's answer shape, and its refusals."""

import http.client
import json
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

DEMO_DIR = Path(__file__).resolve().parents[2] / "examples" / "demo"
sys.path.insert(0, str(DEMO_DIR / "engine"))

import api  # noqa: E402
import generate_network as layout  # noqa: E402
import polyline  # noqa: E402
from network import Network, distance_m  # noqa: E402

NETWORK = Network.load()


def junction(row, col):
    """The junction of the generated grid at (row, column), as (lat, lon)."""
    return NETWORK.nodes[row * layout.COLS + col]


def route(points, costing="auto", **extra):
    body = json.dumps({"locations": [{"lat": lat, "lon": lon} for lat, lon in points],
                       "costing": costing, **extra})
    status, answer = api.route(NETWORK, body.encode())
    return status, answer


def trip(points, costing="auto"):
    status, answer = route(points, costing)
    assert status == 200, answer
    return answer["trip"]


def streets(t):
    return {name for leg in t["legs"] for m in leg["maneuvers"] for name in m.get("street_names", [])}


class PolylineTest(unittest.TestCase):
    def test_encodes_as_google_and_valhalla_do(self):
        # Google's published example, at five digits.
        points = [(38.5, -120.2), (40.7, -120.95), (43.252, -126.453)]
        self.assertEqual(polyline.encode(points, 5), "_p~iF~ps|U_ulLnnqC_mqNvxq`@")
        self.assertEqual(polyline.decode("_p~iF~ps|U_ulLnnqC_mqNvxq`@", 5), points)

    def test_six_digits_round_trip(self):
        points = [(52.520008, 13.404954), (52.516275, 13.377704), (-33.868820, 151.209296),
                  (0.0, 0.0), (-0.000001, 179.999999)]
        self.assertEqual(polyline.decode(polyline.encode(points)), points)


class ShippedDataTest(unittest.TestCase):
    def test_the_generator_reproduces_the_committed_files(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([sys.executable, str(DEMO_DIR / "engine" / "generate_network.py"),
                            "--out", out], check=True, stdout=subprocess.DEVNULL)
            for name in ("engine/network.json", "static/network.geojson"):
                with self.subTest(file=name):
                    self.assertEqual((Path(out) / name).read_bytes(),
                                     (DEMO_DIR / name).read_bytes(),
                                     "run engine/generate_network.py and commit what it writes")


class RouteTest(unittest.TestCase):
    def test_along_the_main_road(self):
        row, first, last = layout.MAIN_ROW, 2, 18
        t = trip([junction(row, first), junction(row, last)])
        expected = [junction(row, c) for c in range(first, last + 1)]
        leg = t["legs"][0]
        self.assertEqual(polyline.decode(leg["shape"]), expected)
        self.assertEqual([m["instruction"] for m in leg["maneuvers"]],
                         [f"Drive east on {layout.ROW_NAMES[row]}.",
                          "You have arrived at your destination."])
        metres = sum(distance_m(p, q) for p, q in zip(expected, expected[1:]))
        self.assertEqual(t["summary"]["length"], round(metres / 1000, 3))
        self.assertEqual(t["summary"]["time"], round(metres / (50 / 3.6), 3))  # 50 km/h, no turns
        self.assertEqual(t["summary"]["length"], leg["summary"]["length"])
        self.assertEqual(t["units"], "kilometers")

    def test_one_way_streets(self):
        for seg in [s for s in NETWORK.segments if s.oneway]:
            a, b = NETWORK.nodes[seg.a], NETWORK.nodes[seg.b]
            with self.subTest(street=seg.name, segment=seg.id):
                along = trip([a, b])
                self.assertEqual(polyline.decode(along["legs"][0]["shape"]), [a, b])
                against = trip([b, a])
                shape = polyline.decode(against["legs"][0]["shape"])
                self.assertNotIn((b, a), list(zip(shape, shape[1:])))
                self.assertGreater(against["summary"]["length"], along["summary"]["length"])
                walked = trip([b, a], "pedestrian")  # on foot, one-way streets are two-way
                self.assertEqual(polyline.decode(walked["legs"][0]["shape"]), [b, a])

    def test_the_costing_changes_the_route(self):
        rows, cols = layout.PARK_ROWS, layout.PARK_COLS
        # Across the park from west to east: paths for bicycles and pedestrians, not for cars.
        across = [junction(rows[0] + 1, cols[0]), junction(rows[0] + 1, cols[1])]
        car, bike, walk = (trip(across, c) for c in ("auto", "bicycle", "pedestrian"))
        self.assertIn(layout.PARK_ROW_PATH, streets(bike))
        self.assertIn(layout.PARK_ROW_PATH, streets(walk))
        self.assertNotIn(layout.PARK_ROW_PATH, streets(car))
        self.assertLess(bike["summary"]["length"], car["summary"]["length"])
        self.assertGreater(walk["summary"]["time"], bike["summary"]["time"])
        # Corner to corner: the diagonal is a footway, for pedestrians only.
        corners = [junction(rows[1], cols[1]), junction(rows[0], cols[0])]
        self.assertIn(layout.DIAGONAL_NAME, streets(trip(corners, "pedestrian")))
        for costing in ("auto", "bicycle"):
            self.assertNotIn(layout.DIAGONAL_NAME, streets(trip(corners, costing)))
        # From the middle of the park a car starts on the nearest road; a bicycle right there.
        inside = junction(rows[0] + 1, cols[0] + 2)
        outside = junction(rows[0] - 1, cols[0])
        paths = {layout.PARK_ROW_PATH, layout.PARK_COL_PATH, layout.DIAGONAL_NAME}
        car = trip([inside, outside], "auto")
        self.assertFalse(streets(car) & paths)
        self.assertGreater(distance_m(polyline.decode(car["legs"][0]["shape"])[0], inside), 100)
        bike = trip([inside, outside], "bicycle")
        self.assertEqual(polyline.decode(bike["legs"][0]["shape"])[0], inside)

    def test_maneuvers_cover_the_shape_and_add_up_to_the_summary(self):
        cases = {
            "the page's default points": [(52.5200, 13.4050), (52.5163, 13.3777)],
            "points between junctions": [(52.51305, 13.38750), (52.52420, 13.40410)],
            "three locations": [(52.5200, 13.4050), (52.5163, 13.3777), (52.5100, 13.4100)],
            "the same point twice": [(52.51305, 13.38750), (52.51305, 13.38750)],
        }
        for name, points in cases.items():
            for costing in ("auto", "bicycle", "pedestrian"):
                with self.subTest(case=name, costing=costing):
                    t = trip(points, costing)
                    self.assertEqual(len(t["legs"]), len(points) - 1)
                    for leg, (start, end) in zip(t["legs"], zip(points, points[1:])):
                        self.check_leg(leg, start, end)
                    self.assertAlmostEqual(t["summary"]["length"],
                                           sum(leg["summary"]["length"] for leg in t["legs"]),
                                           delta=0.001 * len(t["legs"]))
                    self.assertAlmostEqual(t["summary"]["time"],
                                           sum(leg["summary"]["time"] for leg in t["legs"]),
                                           delta=0.001 * len(t["legs"]))

    def check_leg(self, leg, start, end):
        shape = polyline.decode(leg["shape"])
        self.assertLess(distance_m(shape[0], start), 100)  # snapped onto a nearby street
        self.assertLess(distance_m(shape[-1], end), 100)
        maneuvers = leg["maneuvers"]
        self.assertEqual(maneuvers[0]["begin_shape_index"], 0)
        self.assertEqual(maneuvers[-1]["type"], 4)
        self.assertEqual(maneuvers[-1]["begin_shape_index"], len(shape) - 1)
        self.assertEqual(maneuvers[-1]["end_shape_index"], len(shape) - 1)
        for m, following in zip(maneuvers, maneuvers[1:]):
            self.assertEqual(m["end_shape_index"], following["begin_shape_index"])
            self.assertLess(m["begin_shape_index"], m["end_shape_index"])
            self.assertGreater(m["length"], 0)
            self.assertGreater(m["time"], 0)
            self.assertTrue(m["instruction"].endswith("."))
        self.assertAlmostEqual(sum(m["length"] for m in maneuvers), leg["summary"]["length"],
                               delta=0.001 * len(maneuvers))
        self.assertAlmostEqual(sum(m["time"] for m in maneuvers), leg["summary"]["time"],
                               delta=0.001 * len(maneuvers))
        metres = sum(distance_m(p, q) for p, q in zip(shape, shape[1:]))
        self.assertAlmostEqual(leg["summary"]["length"], metres / 1000, delta=0.002)

    def test_miles(self):
        points = [(52.5200, 13.4050), (52.5163, 13.3777)]
        km = trip(points)["summary"]["length"]
        _, answer = route(points, directions_options={"units": "miles"})
        self.assertEqual(answer["trip"]["units"], "miles")
        self.assertAlmostEqual(answer["trip"]["summary"]["length"], km / 1.609344, delta=0.001)


class HttpTest(unittest.TestCase):
    """The engine's HTTP answers, over a real connection."""

    @classmethod
    def setUpClass(cls):
        import server
        cls.server = server.make_server("127.0.0.1", 0, NETWORK, quiet=True)
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()
        cls.addClassCleanup(cls.server.server_close)
        cls.addClassCleanup(cls.server.shutdown)
        cls.port = cls.server.server_address[1]

    def exchange(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        self.addCleanup(conn.close)
        conn.request(method, path, body=body, headers=headers or {})
        answer = conn.getresponse()
        return answer.status, answer.getheader("Content-Type"), json.loads(answer.read())

    def test_refusals(self):
        here = {"lat": 52.52, "lon": 13.405}
        there = {"lat": 52.5163, "lon": 13.3777}

        def body(**fields):
            return json.dumps({"locations": [here, there], "costing": "auto", **fields}).encode()

        cases = [  # (name, method, path, body, status, Valhalla's error code)
            ("not JSON", "POST", "/route", b'{"locations": [', 400, 100),
            ("not an object", "POST", "/route", b"[1, 2]", 400, 100),
            ("not UTF-8", "POST", "/route", b'{"costing": "\xff"}', 400, 100),
            ("no locations", "POST", "/route", b'{"costing": "auto"}', 400, 110),
            ("locations not a list", "POST", "/route", body(locations={"lat": 1}), 400, 110),
            ("one location", "POST", "/route", body(locations=[here]), 400, 120),
            ("a location without lon", "POST", "/route", body(locations=[here, {"lat": 52.5}]),
             400, 130),
            ("a latitude as text", "POST", "/route",
             body(locations=[here, {"lat": "52.5", "lon": 13.4}]), 400, 130),
            ("a latitude past the pole", "POST", "/route",
             body(locations=[here, {"lat": 91, "lon": 13.4}]), 400, 130),
            ("a location that is a number", "POST", "/route", body(locations=[here, 5]), 400, 130),
            ("too many locations", "POST", "/route", body(locations=[here] * 21), 400, 150),
            ("no costing", "POST", "/route", json.dumps({"locations": [here, there]}).encode(),
             400, 125),
            ("an unknown costing", "POST", "/route", body(costing="truck"), 400, 125),
            ("a location off the streets", "POST", "/route",
             body(locations=[here, {"lat": 52.60, "lon": 13.40}]), 400, 171),
            ("another path", "POST", "/locate", body(), 404, 106),
            ("GET", "GET", "/route", None, 405, 101),
        ]
        for name, method, path, data, status, code in cases:
            with self.subTest(name):
                got, content_type, answer = self.exchange(method, path, data)
                self.assertEqual(got, status)
                self.assertEqual(content_type, "application/json;charset=utf-8")
                self.assertEqual(answer["error_code"], code)
                self.assertEqual(answer["status_code"], status)
                self.assertTrue(answer["error"])

    def test_a_body_too_large_is_refused_unread(self):
        # Only the header block goes out: the engine answers without waiting for the body.
        status, content_type, answer = self.exchange("POST", "/route", None,
                                                     {"Content-Length": str(2 << 20)})
        self.assertEqual((status, answer["error_code"]), (413, 100))
        self.assertEqual(content_type, "application/json;charset=utf-8")

    def test_route_with_a_chunked_body(self):
        chunks = iter([b'{"locations":[{"lat":52.52,"lon":13.405},',
                       b'{"lat":52.5163,"lon":13.3777}],"costing":"bicycle"}'])
        # An iterable body without a length goes out in chunked coding, as a relay may send it.
        status, content_type, answer = self.exchange(
            "POST", "/route", chunks, {"Content-Type": "application/json"})
        self.assertEqual(status, 200)
        self.assertEqual(content_type, "application/json;charset=utf-8")
        self.assertEqual(answer["trip"]["legs"][0]["maneuvers"][0]["travel_mode"], "bicycle")

    def test_the_script_starts_and_answers(self):
        process = subprocess.Popen(
            [sys.executable, str(DEMO_DIR / "engine" / "server.py"), "--port", "0", "--quiet"],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(process.wait, 10)
        self.addCleanup(process.stdout.close)
        self.addCleanup(process.terminate)
        line = process.stdout.readline()
        self.assertRegex(line, r"^demo engine listening on http://127\.0\.0\.1:\d+/route$")
        port = int(line.rsplit(":", 1)[1].split("/")[0])
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.addCleanup(conn.close)
        conn.request("POST", "/route", body=json.dumps({
            "locations": [{"lat": 52.52, "lon": 13.405}, {"lat": 52.5163, "lon": 13.3777}],
            "costing": "pedestrian"}))
        answer = conn.getresponse()
        self.assertEqual(answer.status, 200)
        self.assertEqual(json.loads(answer.read())["trip"]["status"], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
