"""Turns a path into a Valhalla-shaped leg: the encoded shape, the maneuvers and a summary."""

import polyline
from router import deviation

COMPASS = ["north", "northeast", "east", "southeast", "south", "southwest", "west", "northwest"]
UNITS_PER_KM = {"kilometers": 1.0, "miles": 1 / 1.609344}

# Valhalla's maneuver types used here.
START, DESTINATION, CONTINUE = 1, 4, 8
SLIGHT_RIGHT, RIGHT, SHARP_RIGHT, UTURN_RIGHT = 9, 10, 11, 12
UTURN_LEFT, SHARP_LEFT, LEFT, SLIGHT_LEFT = 13, 14, 15, 16
TURNS = [  # (largest deviation in degrees, right type, left type, wording)
    (30, CONTINUE, CONTINUE, "Continue onto {}."),
    (60, SLIGHT_RIGHT, SLIGHT_LEFT, "Bear {side} onto {}."),
    (135, RIGHT, LEFT, "Turn {side} onto {}."),
    (170, SHARP_RIGHT, SHARP_LEFT, "Make a sharp {side} onto {}."),
    (180, UTURN_RIGHT, UTURN_LEFT, "Make a {side} U-turn onto {}."),
]
SAME_STREET_MAX_TURN = 45  # sharper than this, even a street of the same name is a new maneuver


def build_leg(network, costing, pieces, origin, units="kilometers"):
    shape = [origin.point] + [network.point_at(p.segment, p.end) for p in pieces]
    per_km = UNITS_PER_KM[units]

    def numbers(length_m, seconds):
        return {"time": round(seconds, 3), "length": round(length_m / 1000 * per_km, 3),
                "cost": round(seconds, 3)}

    maneuvers = []
    groups = _group(network, pieces)
    for i, (begin, end) in enumerate(groups):
        first = pieces[begin]
        heading = network.heading(first.segment, first.forward)
        if i == 0:
            kind = START
            text = f"{costing.verb} {COMPASS[round(heading / 45) % 8]} on {first.segment.name}."
        else:
            prev = pieces[begin - 1]
            kind, text = _turn(deviation(network.heading(prev.segment, prev.forward), heading),
                               first.segment.name)
        stretch = pieces[begin:end]
        maneuvers.append({
            "type": kind, "instruction": text, "street_names": [first.segment.name],
            **numbers(sum(p.length_m for p in stretch), sum(p.seconds for p in stretch)),
            "begin_shape_index": begin, "end_shape_index": end,
            "travel_mode": costing.travel_mode, "travel_type": costing.travel_type})
    maneuvers.append({
        "type": DESTINATION, "instruction": "You have arrived at your destination.",
        "time": 0, "length": 0, "cost": 0,
        "begin_shape_index": len(shape) - 1, "end_shape_index": len(shape) - 1,
        "travel_mode": costing.travel_mode, "travel_type": costing.travel_type})

    length_m = sum(p.length_m for p in pieces)
    seconds = sum(p.seconds for p in pieces)
    return {"maneuvers": maneuvers,
            "summary": {**summary_box(shape), **numbers(length_m, seconds)},
            "shape": polyline.encode(shape)}, length_m, seconds


def summary_box(shape):
    lats = [p[0] for p in shape]
    lons = [p[1] for p in shape]
    return {"has_time_restrictions": False, "has_toll": False, "has_highway": False,
            "has_ferry": False, "min_lat": round(min(lats), 6), "min_lon": round(min(lons), 6),
            "max_lat": round(max(lats), 6), "max_lon": round(max(lons), 6)}


def _group(network, pieces):
    """(begin, end) index ranges of the pieces that make one maneuver each; piece i runs from
    shape point i to i + 1."""
    groups = []
    for i, p in enumerate(pieces):
        if groups:
            prev = pieces[i - 1]
            turn = deviation(network.heading(prev.segment, prev.forward),
                             network.heading(p.segment, p.forward))
            if p.segment.name == prev.segment.name and abs(turn) <= SAME_STREET_MAX_TURN:
                groups[-1][1] = i + 1
                continue
        groups.append([i, i + 1])
    return groups


def _turn(turn_deg, name):
    for limit, right, left, wording in TURNS:
        if abs(turn_deg) <= limit:
            side = "right" if turn_deg > 0 else "left"
            return (right if turn_deg > 0 else left), wording.format(name, side=side)
    raise AssertionError("a deviation is at most 180 degrees")
