"""Snapping locations to the streets and finding the quickest path between two of them (A*).

The search runs over (junction, segment arrived by, direction) states rather than junctions alone,
so that a turn can cost time: without that, every staircase through the grid would tie with the
straight road and routes would zigzag."""

import heapq
import math
from dataclasses import dataclass

from network import distance_m

SNAP_RADIUS_M = 250  # farther from every usable street than this, a location is off the network


@dataclass(frozen=True)
class Snap:
    segment: object
    fraction: float  # where on the segment, from its a (0) to its b (1)
    point: tuple
    distance_m: float


@dataclass(frozen=True)
class Piece:
    """One stretch of a path along one segment, and the time it takes, the turn into it included."""
    segment: object
    forward: bool
    start: float  # fractions of the segment, from a
    end: float
    length_m: float
    seconds: float


def snap(network, costing, lat, lon, radius_m=SNAP_RADIUS_M):
    """The nearest point on a street that `costing` may use, or None when none is within radius."""
    k = math.radians(1) * 6371008.8  # metres per degree of latitude
    kx = k * math.cos(math.radians(lat))
    best = None
    for seg in network.segments:
        if not (costing.allows(seg, True) or costing.allows(seg, False)):
            continue
        (alat, alon), (blat, blon) = network.nodes[seg.a], network.nodes[seg.b]
        ax, ay, bx, by = (alon - lon) * kx, (alat - lat) * k, (blon - lon) * kx, (blat - lat) * k
        dx, dy = bx - ax, by - ay
        t = 0.0 if dx == dy == 0 else min(1.0, max(0.0, -(ax * dx + ay * dy) / (dx * dx + dy * dy)))
        d = math.hypot(ax + t * dx, ay + t * dy)
        if best is None or d < best[0]:
            best = (d, seg, t)
    if best is None or best[0] > radius_m:
        return None
    d, seg, t = best
    return Snap(seg, t, network.point_at(seg, t), d)


def deviation(heading_in, heading_out):
    """Signed change of direction, -180..180, positive to the right."""
    return (heading_out - heading_in + 180) % 360 - 180


def shortest_path(network, costing, origin, destination):
    """The quickest list of Pieces from one Snap to another, or None when there is no path."""
    target = destination.point
    # 0.999: the segment lengths and the straight line are computed a little differently, and the
    # estimate must never exceed the true remaining time.
    speed = costing.fastest_mps / 0.999
    goal = ("goal",)
    best = {}
    came = {}  # state -> (previous state, Piece that leads into it)
    heap = []
    counter = 0

    def estimate(state):
        return 0.0 if state is goal else distance_m(network.nodes[state[0]], target) / speed

    def push(state, g, prev, piece):
        nonlocal counter
        if g < best.get(state, math.inf):
            best[state] = g
            came[state] = (prev, piece)
            counter += 1
            heapq.heappush(heap, (g + estimate(state), g, counter, state))

    def piece(seg, forward, start, end, turn_s=0.0):
        length = abs(end - start) * seg.length_m
        turn_s = turn_s if length > 0 else 0.0  # stopping at a junction needs no turn
        return Piece(seg, forward, start, end, length, turn_s + costing.seconds(seg, length))

    # A stretch of no length (a location right on a junction) is allowed whatever the street.
    def may(p):
        return p.length_m == 0 or costing.allows(p.segment, p.forward)

    seg = origin.segment
    for forward in (True, False):
        first = piece(seg, forward, origin.fraction, 1.0 if forward else 0.0)
        if may(first):
            node = seg.b if forward else seg.a
            # Starting right on a junction, no way in is known and any way out is free of turns.
            push((node, seg.id, forward) if first.length_m > 0 else (node, None, None),
                 first.seconds, None, first)
        if destination.segment is seg and (destination.fraction >= origin.fraction) == forward:
            direct = piece(seg, forward, origin.fraction, destination.fraction)
            if may(direct):
                push(goal, direct.seconds, None, direct)

    last = destination.segment
    while heap:
        _, g, _, state = heapq.heappop(heap)
        if g > best[state]:
            continue
        if state is goal:
            return _unwind(came, goal)
        node, arrived_by, arrived_forward = state
        heading_in = None if arrived_by is None else \
            network.heading(network.segments[arrived_by], arrived_forward)

        def turn(seg, forward):
            if heading_in is None:
                return 0.0
            return costing.turn_seconds(deviation(heading_in, network.heading(seg, forward)))

        for seg in network.segments_at(node):
            forward = seg.a == node
            if seg.id == arrived_by or not costing.allows(seg, forward):
                continue  # no turning round on the street it came by
            step = piece(seg, forward, 0.0 if forward else 1.0, 1.0 if forward else 0.0,
                         turn(seg, forward))
            push((seg.b if forward else seg.a, seg.id, forward), g + step.seconds, state, step)
        # At an end of the destination's segment: the last stretch, along it to the destination.
        for end_node, forward in ((last.a, True), (last.b, False)):
            if node == end_node:
                end = piece(last, forward, 0.0 if forward else 1.0, destination.fraction,
                            turn(last, forward))
                if end.length_m == 0 or (costing.allows(last, forward) and last.id != arrived_by):
                    push(goal, g + end.seconds, state, end)
    return None


def _unwind(came, state):
    pieces = []
    while state is not None:
        state, p = came[state]
        pieces.append(p)
    pieces.reverse()
    return [p for p in pieces if p.length_m > 0]
