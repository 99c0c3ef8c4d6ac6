"""The street network the demo engine routes on, as loaded from network.json."""

import json
import math
from dataclasses import dataclass
from pathlib import Path

DEFAULT_PATH = Path(__file__).resolve().parent / "network.json"
EARTH_RADIUS_M = 6371008.8
KINDS = ("primary", "residential", "path", "footway")


def distance_m(p, q):
    """Great-circle distance between two (lat, lon) points."""
    lat1, lon1, lat2, lon2 = map(math.radians, (*p, *q))
    h = math.sin((lat2 - lat1) / 2) ** 2 + \
        math.cos(lat1) * math.cos(lat2) * math.sin((lon2 - lon1) / 2) ** 2
    return 2 * EARTH_RADIUS_M * math.asin(math.sqrt(h))


def bearing_deg(p, q):
    """Compass direction from p to q, 0 = north, 90 = east."""
    lat1, lon1, lat2, lon2 = map(math.radians, (*p, *q))
    y = math.sin(lon2 - lon1) * math.cos(lat2)
    x = math.cos(lat1) * math.sin(lat2) - math.sin(lat1) * math.cos(lat2) * math.cos(lon2 - lon1)
    return math.degrees(math.atan2(y, x)) % 360


@dataclass(frozen=True)
class Segment:
    """The straight piece of a way between two neighbouring junctions a and b."""
    id: int
    a: int
    b: int
    name: str
    kind: str
    oneway: bool  # travel only from a to b
    length_m: float


class Network:
    def __init__(self, nodes, ways):
        self.nodes = [tuple(p) for p in nodes]
        self.segments = []
        self._at = [[] for _ in self.nodes]
        for way in ways:
            if way["kind"] not in KINDS:
                raise ValueError(f"unknown kind of way: {way['kind']!r}")
            ids = way["nodes"]
            for a, b in zip(ids, ids[1:]):
                seg = Segment(len(self.segments), a, b, way["name"], way["kind"],
                              bool(way["oneway"]), distance_m(self.nodes[a], self.nodes[b]))
                self.segments.append(seg)
                self._at[a].append(seg)
                self._at[b].append(seg)

    @classmethod
    def load(cls, path=DEFAULT_PATH):
        data = json.loads(Path(path).read_text(encoding="utf-8"))
        return cls(data["nodes"], data["ways"])

    def segments_at(self, node):
        return self._at[node]

    def point_at(self, seg, fraction):
        """The point at `fraction` of the way from seg.a to seg.b (straight in degrees, which is
        straight enough over a town's blocks)."""
        (lat1, lon1), (lat2, lon2) = self.nodes[seg.a], self.nodes[seg.b]
        return (lat1 + (lat2 - lat1) * fraction, lon1 + (lon2 - lon1) * fraction)

    def heading(self, seg, forward):
        a, b = (seg.a, seg.b) if forward else (seg.b, seg.a)
        return bearing_deg(self.nodes[a], self.nodes[b])
