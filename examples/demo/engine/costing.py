"""How each travel mode may use the streets, and how fast it goes on them."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Costing:
    name: str
    travel_mode: str
    travel_type: str
    verb: str  # starts the first instruction: "Drive north on …"
    speeds_kmh: dict  # kind of way -> speed; a kind not listed may not be used
    obeys_oneway: bool
    turn_s: float  # time lost to a right-angle turn; sharper turns lose more

    def allows(self, seg, forward):
        return seg.kind in self.speeds_kmh and (forward or not (seg.oneway and self.obeys_oneway))

    def seconds(self, seg, length_m):
        return length_m / (self.speeds_kmh[seg.kind] / 3.6)

    def turn_seconds(self, deviation_deg):
        """Delay of changing direction by `deviation_deg` (signed, -180..180) at a junction."""
        d = abs(deviation_deg)
        return 0.0 if d < 30 else self.turn_s * d / 90

    @property
    def fastest_mps(self):
        return max(self.speeds_kmh.values()) / 3.6


COSTINGS = {c.name: c for c in (
    Costing("auto", "drive", "car", "Drive", {"primary": 50, "residential": 30}, True, 6.0),
    Costing("bicycle", "bicycle", "road", "Bike",
            {"primary": 16, "residential": 18, "path": 15}, True, 3.0),
    Costing("pedestrian", "pedestrian", "foot", "Walk",
            {kind: 5.1 for kind in ("primary", "residential", "path", "footway")}, False, 1.0),
)}
