#!/usr/bin/env python3
"""Generates the demo street network: a made-up town of a few hundred junctions around
Berlin-Mitte, with named streets, two main roads, a few one-way streets and a park whose paths
only pedestrians and cyclists may use.

Writes engine/network.json (what the demo engine routes on) and static/network.geojson (what the
page draws as its map). The output depends only on this file, so running it again reproduces the
committed data byte for byte; change the layout here, never the data by hand.

    python3 engine/generate_network.py            # from examples/demo
"""

import argparse
import json
import math
import random
from pathlib import Path

DEMO_DIR = Path(__file__).resolve().parent.parent

SEED = 13
ROWS, COLS = 14, 22  # east-west streets (south to north) x north-south streets (west to east)
LAT0, DLAT = 52.5085, 0.0014  # about 156 m between rows
LON0, DLON = 13.3690, 0.0021  # about 142 m between columns

ROW_NAMES = ["Ahornstraße", "Birkenstraße", "Erlenstraße", "Eschenstraße", "Hauptallee",
             "Fichtenstraße", "Ulmenstraße", "Lindenstraße", "Pappelweg", "Weidenstraße",
             "Eichenstraße", "Kiefernweg", "Buchenstraße", "Tannenstraße"]
COL_NAMES = ["Amselweg", "Bachstraße", "Drosselgasse", "Falkenstraße", "Finkenweg",
             "Gartenstraße", "Hafenstraße", "Kranichweg", "Lerchenstraße", "Meisenweg",
             "Mühlenstraße", "Nelkenweg", "Parkstraße", "Rosenstraße", "Königsallee",
             "Schwalbenweg", "Sperlingsgasse", "Taubenstraße", "Uferstraße", "Veilchenweg",
             "Wiesenstraße", "Zeisigweg"]

MAIN_ROW, MAIN_COL = 4, 14  # Hauptallee and Königsallee
# One-way streets: +1 runs with the index (east or north), -1 against it.
ONEWAY_ROWS = {2: +1, 10: -1}
ONEWAY_COLS = {2: -1, 6: +1, 17: -1}
# The park: the block between these rows and columns; inside it the grid is paths.
PARK_ROWS, PARK_COLS = (6, 9), (7, 12)
PARK_NAME = "Volkspark"
PARK_ROW_PATH, PARK_COL_PATH = "Parkweg", "Querweg"
DIAGONAL_NAME = "Diagonalweg"  # a footway through the park, from its north-east corner
DROPPED_SHARE = 0.05  # residential blocks left out so that the grid is less regular


def node_position(rng, r, c):
    """A junction's place: the grid bent a little and shaken a little, main roads kept straight."""
    lat = LAT0 + r * DLAT + 0.00022 * math.sin(c * 0.45 + r * 0.3)
    lon = LON0 + c * DLON + 0.00030 * math.sin(r * 0.6)
    jitter_lat = rng.uniform(-1, 1) * 0.00006
    jitter_lon = rng.uniform(-1, 1) * 0.00008
    if r != MAIN_ROW:
        lat += jitter_lat
    if c != MAIN_COL:
        lon += jitter_lon
    return round(lat, 6), round(lon, 6)


def in_park(r, c):
    return PARK_ROWS[0] <= r <= PARK_ROWS[1] and PARK_COLS[0] <= c <= PARK_COLS[1]


def block_kind(a, b):
    """The kind of the block between two neighbouring junctions a and b (row, column)."""
    (r1, c1), (r2, c2) = a, b
    around_park = (r1 == r2 and r1 in PARK_ROWS) or (c1 == c2 and c1 in PARK_COLS)
    if in_park(*a) and in_park(*b) and not around_park:
        return "path"
    if (r1 == r2 == MAIN_ROW) or (c1 == c2 == MAIN_COL):
        return "primary"
    return "residential"


def build(seed=SEED):
    rng = random.Random(seed)
    index = {}
    nodes = []
    for r in range(ROWS):
        for c in range(COLS):
            index[(r, c)] = len(nodes)
            nodes.append(node_position(rng, r, c))

    # Every block between neighbouring junctions, with what the way through it will be.
    blocks = []  # (line key, a, b, kind, name, oneway)
    for r in range(ROWS):
        for c in range(COLS - 1):
            a, b = (r, c), (r, c + 1)
            kind = block_kind(a, b)
            name = PARK_ROW_PATH if kind == "path" else ROW_NAMES[r]
            way = ONEWAY_ROWS.get(r, 0) if kind == "residential" else 0
            blocks.append((("row", r), a, b, kind, name, way))
    for c in range(COLS):
        for r in range(ROWS - 1):
            a, b = (r, c), (r + 1, c)
            kind = block_kind(a, b)
            name = PARK_COL_PATH if kind == "path" else COL_NAMES[c]
            way = ONEWAY_COLS.get(c, 0) if kind == "residential" else 0
            blocks.append((("col", c), a, b, kind, name, way))

    # Leave out a few plain residential blocks, keeping every junction reachable by car from every
    # other one, and everything reachable on foot.
    candidates = [i for i, blk in enumerate(blocks) if blk[3] == "residential" and blk[5] == 0
                  and not (in_park(*blk[1]) or in_park(*blk[2]))]
    rng.shuffle(candidates)
    dropped = set()
    for i in candidates:
        if len(dropped) >= len(candidates) * DROPPED_SHARE:
            break
        dropped.add(i)
        if not connected(blocks, dropped, index):
            dropped.discard(i)

    ways = []
    for key in sorted({blk[0] for blk in blocks}):
        line = [blk for i, blk in enumerate(blocks) if blk[0] == key and i not in dropped]
        ways.extend(merge_line(line, index))
    corners = [(PARK_ROWS[1], PARK_COLS[1])]
    while corners[-1][0] > PARK_ROWS[0] and corners[-1][1] > PARK_COLS[0]:
        r, c = corners[-1]
        corners.append((r - 1, c - 1))
    ways.append({"name": DIAGONAL_NAME, "kind": "footway", "oneway": False,
                 "nodes": [index[rc] for rc in corners]})

    used = sorted({n for w in ways for n in w["nodes"]})
    assert len(used) == len(nodes), "a junction is left without streets"
    park = [nodes[index[rc]] for rc in [(PARK_ROWS[0], PARK_COLS[0]), (PARK_ROWS[0], PARK_COLS[1]),
                                        (PARK_ROWS[1], PARK_COLS[1]), (PARK_ROWS[1], PARK_COLS[0])]]
    return nodes, ways, park


def merge_line(line, index):
    """Runs of touching blocks along one row or column with the same name and kind become one way,
    its nodes in the direction of travel for a one-way street."""
    ways = []
    for key, a, b, kind, name, oneway in line:
        last = ways[-1] if ways else None
        if last and last["_end"] == a and last["name"] == name and last["kind"] == kind \
                and last["_dir"] == oneway:
            last["_cells"].append(b)
            last["_end"] = b
        else:
            ways.append({"name": name, "kind": kind, "_dir": oneway, "_cells": [a, b], "_end": b})
    out = []
    for w in ways:
        ids = [index[rc] for rc in w["_cells"]]
        if w["_dir"] < 0:
            ids.reverse()
        out.append({"name": w["name"], "kind": w["kind"], "oneway": w["_dir"] != 0, "nodes": ids})
    return out


def connected(blocks, dropped, index):
    """Whether, without the dropped blocks, cars reach every junction from every other (one-way
    streets obeyed) and walkers reach every junction at all."""
    n = len(index)
    forward = [[] for _ in range(n)]
    backward = [[] for _ in range(n)]
    undirected = [[] for _ in range(n)]
    car_nodes = set()
    for i, (_, a, b, kind, _, oneway) in enumerate(blocks):
        if i in dropped:
            continue
        u, v = index[a], index[b]
        undirected[u].append(v)
        undirected[v].append(u)
        if kind == "path":
            continue
        car_nodes.update((u, v))
        if oneway >= 0:
            forward[u].append(v)
            backward[v].append(u)
        if oneway <= 0:
            forward[v].append(u)
            backward[u].append(v)

    def reach(adj, start):
        seen, todo = {start}, [start]
        while todo:
            for m in adj[todo.pop()]:
                if m not in seen:
                    seen.add(m)
                    todo.append(m)
        return seen

    start = min(car_nodes)
    return (reach(forward, start) >= car_nodes and reach(backward, start) >= car_nodes
            and len(reach(undirected, start)) == n)


def network_json(nodes, ways):
    lines = ['{"about": "Made-up demo streets, generated by engine/generate_network.py.",',
             ' "nodes": [' + ",\n  ".join(json.dumps(list(p)) for p in nodes) + "],",
             ' "ways": [' + ",\n  ".join(json.dumps(w, ensure_ascii=False) for w in ways) + "]}"]
    return "\n".join(lines) + "\n"


def network_geojson(nodes, ways, park):
    ring = [[lon, lat] for lat, lon in park + park[:1]]
    features = [{"type": "Feature", "properties": {"kind": "park", "name": PARK_NAME},
                 "geometry": {"type": "Polygon", "coordinates": [ring]}}]
    for w in ways:
        features.append({"type": "Feature",
                         "properties": {"kind": w["kind"], "name": w["name"],
                                        "oneway": w["oneway"]},
                         "geometry": {"type": "LineString",
                                      "coordinates": [[nodes[n][1], nodes[n][0]]
                                                      for n in w["nodes"]]}})
    body = ",\n".join(json.dumps(f, ensure_ascii=False, separators=(",", ":")) for f in features)
    return '{"type":"FeatureCollection","features":[\n' + body + "\n]}\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=DEMO_DIR,
                        help="the demo directory to write engine/ and static/ files into")
    args = parser.parse_args()
    nodes, ways, park = build()
    (args.out / "engine").mkdir(parents=True, exist_ok=True)
    (args.out / "static").mkdir(parents=True, exist_ok=True)
    (args.out / "engine" / "network.json").write_text(network_json(nodes, ways), encoding="utf-8")
    (args.out / "static" / "network.geojson").write_text(network_geojson(nodes, ways, park),
                                                       encoding="utf-8")
    print(f"{len(nodes)} junctions, {len(ways)} ways")


if __name__ == "__main__":
    main()
