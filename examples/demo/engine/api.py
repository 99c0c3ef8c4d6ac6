"""The /route action: a Valhalla-style JSON request in, a Valhalla-style trip or error out."""

import json
import math

from costing import COSTINGS
from directions import UNITS_PER_KM, build_leg
from router import shortest_path, snap

MAX_LOCATIONS = 20
UNIT_NAMES = {"kilometers": "kilometers", "km": "kilometers", "miles": "miles", "mi": "miles"}
STATUS_TEXT = {400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed",
               413: "Payload Too Large"}


class RouteError(Exception):
    """A request the engine refuses, with Valhalla's error code and message."""

    def __init__(self, code, message, status=400):
        super().__init__(message)
        self.code, self.message, self.status = code, message, status

    def body(self):
        return {"error_code": self.code, "error": self.message, "status_code": self.status,
                "status": STATUS_TEXT[self.status]}


# Refusals of the HTTP exchange itself, before a request is looked at.
def not_found():
    return RouteError(106, "Try any of: '/route'", 404)


def wrong_method():
    return RouteError(101, "Try a POST request instead", 405)


def too_large():
    return RouteError(100, "Failed to parse json request: the body is too large", 413)


def bad_framing():
    return RouteError(100, "Failed to parse json request")


def route(network, body):
    """Answers one /route request body (bytes): (HTTP status, JSON-ready answer)."""
    try:
        return 200, _route(network, _parse(body))
    except RouteError as e:
        return e.status, e.body()


def _parse(body):
    try:
        request = json.loads(body)
    except (ValueError, UnicodeDecodeError):
        raise RouteError(100, "Failed to parse json request") from None
    if not isinstance(request, dict):
        raise RouteError(100, "Failed to parse json request") from None
    return request


def _location(value):
    if not isinstance(value, dict):
        raise RouteError(130, "Failed to parse location")
    lat, lon = value.get("lat"), value.get("lon")
    for v, limit in ((lat, 90), (lon, 180)):
        if isinstance(v, bool) or not isinstance(v, (int, float)) \
                or not math.isfinite(v) or abs(v) > limit:
            raise RouteError(130, "Failed to parse location")
    return float(lat), float(lon)


def _route(network, request):
    locations = request.get("locations")
    if not isinstance(locations, list):
        raise RouteError(110, "Insufficiently specified required parameter 'locations'")
    if len(locations) < 2:
        raise RouteError(120, "Insufficient number of locations provided")
    if len(locations) > MAX_LOCATIONS:
        raise RouteError(150, f"Exceeded max locations of {MAX_LOCATIONS}")
    points = [_location(v) for v in locations]

    name = request.get("costing")
    if not isinstance(name, str) or name not in COSTINGS:
        raise RouteError(125, "No costing method found"
                         + (f" for '{name}'" if isinstance(name, str) else ""))
    costing = COSTINGS[name]
    options = request.get("directions_options")
    units = request.get("units", options.get("units") if isinstance(options, dict) else None)
    units = UNIT_NAMES.get(units, "kilometers")

    snaps = []
    for lat, lon in points:
        s = snap(network, costing, lat, lon)
        if s is None:
            raise RouteError(171, "No suitable edges near location")
        snaps.append(s)

    legs, length_m, seconds = [], 0.0, 0.0
    for origin, destination in zip(snaps, snaps[1:]):
        pieces = shortest_path(network, costing, origin, destination)
        if pieces is None:
            raise RouteError(442, "No path could be found for input")
        leg, leg_m, leg_s = build_leg(network, costing, pieces, origin, units)
        legs.append(leg)
        length_m += leg_m
        seconds += leg_s

    boxes = [leg["summary"] for leg in legs]
    summary = {**boxes[0],
               "min_lat": min(b["min_lat"] for b in boxes), "min_lon": min(b["min_lon"] for b in boxes),
               "max_lat": max(b["max_lat"] for b in boxes), "max_lon": max(b["max_lon"] for b in boxes),
               "time": round(seconds, 3), "cost": round(seconds, 3),
               "length": round(length_m / 1000 * UNITS_PER_KM[units], 3)}
    trip = {
        "locations": [{"type": "break", "lat": lat, "lon": lon, "original_index": i}
                      for i, (lat, lon) in enumerate(points)],
        "legs": legs, "summary": summary,
        "status_message": "Found route between points", "status": 0,
        "units": units, "language": "en-US"}
    answer = {"trip": trip}
    if "id" in request:
        answer["id"] = request["id"]
    return answer
