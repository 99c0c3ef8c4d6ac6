// The demo page: draws the demo streets, takes a start and a destination from two clicks, asks
// routegate for a route (POST /route, Valhalla's request shape) and shows the answer.
"use strict";

const STREET_STYLES = {
  primary: { color: "#f2b04e", weight: 7 },
  residential: { color: "#ffffff", weight: 4 },
  path: { color: "#3d8b3d", weight: 2, dashArray: "6 5" },
  footway: { color: "#8a5a2b", weight: 2, dashArray: "2 5" },
  park: { color: "#9cc68a", weight: 1, fillColor: "#cfe6bf", fillOpacity: 1 },
};

const map = L.map("map", { zoomSnap: 0.25, attributionControl: false });
const el = (id) => document.getElementById(id);
let start = null;
let destination = null;
let markers = [];
let routeLayers = [];
let requestNumber = 0; // only the answer to the latest request is shown

// Exposed for the browser console and the browser test.
window.demo = { map };

async function drawStreets() {
  const response = await fetch("/static/network.geojson");
  if (!response.ok) throw new Error(`${response.status} ${response.statusText}`);
  const streets = L.geoJSON(await response.json(), {
    style: (f) => STREET_STYLES[f.properties.kind] || STREET_STYLES.residential,
    onEachFeature: (f, layer) => {
      if (f.properties.kind === "park") return;
      const kind = f.properties.oneway ? "one-way" : f.properties.kind;
      layer.bindTooltip(`${f.properties.name} (${kind})`, { sticky: true });
      if (f.properties.oneway) onewayArrows(layer.getLatLngs());
    },
  }).addTo(map);
  map.fitBounds(streets.getBounds(), { padding: [10, 10] });
}

// An arrow in the middle of each block of a one-way street, pointing the way it may be driven.
function onewayArrows(latlngs) {
  const crs = map.options.crs;
  for (let i = 1; i < latlngs.length; i++) {
    const a = crs.project(latlngs[i - 1]);
    const b = crs.project(latlngs[i]);
    const degrees = (-Math.atan2(b.y - a.y, b.x - a.x) * 180) / Math.PI;
    const middle = crs.unproject(a.add(b).divideBy(2));
    L.marker(middle, {
      interactive: false,
      keyboard: false,
      icon: L.divIcon({
        className: "oneway",
        html: `<span style="transform: rotate(${degrees.toFixed(1)}deg)">➜</span>`,
        iconSize: [12, 12],
      }),
    }).addTo(map);
  }
}

function costing() {
  return document.querySelector('input[name="costing"]:checked').value;
}

function clearRoute() {
  routeLayers.forEach((layer) => layer.remove());
  routeLayers = [];
  el("result").hidden = true;
  el("maneuvers").replaceChildren();
  el("summary").textContent = "";
  el("error").hidden = true;
}

function mark(latlng, color) {
  const marker = L.circleMarker(latlng, {
    radius: 8, color: "#fff", weight: 2, fillColor: color, fillOpacity: 1,
  }).addTo(map);
  markers.push(marker);
}

map.on("click", (event) => {
  if (!start || destination) {
    requestNumber++; // an answer still on its way belongs to the old route
    markers.forEach((m) => m.remove());
    markers = [];
    clearRoute();
    start = event.latlng;
    destination = null;
    mark(start, "#2a9d4b");
    setHint("Now click the destination.");
  } else {
    destination = event.latlng;
    mark(destination, "#d6402b");
    requestRoute();
  }
});

document.querySelectorAll('input[name="costing"]').forEach((input) =>
  input.addEventListener("change", () => {
    if (start && destination) requestRoute();
  }));

el("retry").addEventListener("click", () => {
  if (start && destination) requestRoute();
});

function setHint(text) {
  el("hint").textContent = text;
}

async function requestRoute() {
  const number = ++requestNumber;
  const points = [start, destination];
  const travel = costing();
  setHint("Asking for a route…");
  const answer = await ask(points, travel);
  if (number !== requestNumber) return;
  if (answer.trip) {
    showRoute(answer.trip);
    setHint("Click the map again to start a new route.");
    return;
  }
  const problem = await explain(answer.failure, points, travel);
  if (number === requestNumber) showError(problem);
}

// One POST /route: {trip} when a route came back, otherwise {failure: {status, code, detail}}:
// status 0 when routegate could not be reached, code the engine's error_code if it gave one.
async function ask(points, travel) {
  const request = {
    locations: points.map((p) => ({ lat: p.lat, lon: p.lng })),
    costing: travel,
    directions_options: { units: "kilometers" },
  };
  let response;
  let text;
  try {
    response = await fetch("/route", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(request),
    });
    text = await response.text();
  } catch (err) {
    return { failure: { status: 0, code: null, detail: `The request failed: ${err.message}` } };
  }
  if (!response.ok) return { failure: failureOf(response, text) };
  try {
    const answer = JSON.parse(text);
    if (answer && answer.trip) return { trip: answer.trip };
  } catch (err) {
    // not JSON: the detail says so
  }
  return {
    failure: {
      status: response.status, code: null,
      detail: `The answer is not a route: ${text.slice(0, 300)}`,
    },
  };
}

// The engine's errors are JSON ({"error_code", "error"}); routegate's own (a 502 when the engine
// cannot be reached) are one line of plain text. Either is kept as it came, for the detail.
function failureOf(response, text) {
  const status = `${response.status} ${response.statusText}`.trim();
  try {
    const error = JSON.parse(text);
    if (error && typeof error.error === "string") {
      const code = Number.isInteger(error.error_code) ? error.error_code : null;
      return {
        status: response.status, code,
        detail: `${status}: ${error.error}` + (code !== null ? ` (error ${code})` : ""),
      };
    }
  } catch (err) {
    // not JSON: plain text
  }
  return { status: response.status, code: null, detail: `${status}: ${text.trim()}` };
}

const TRAVEL = { auto: "by car", bicycle: "by bicycle", pedestrian: "on foot" };
const USABLE_STREETS = {
  auto: "the streets a car may use",
  bicycle: "the streets and paths a bicycle may use",
  pedestrian: "the streets and paths",
};
const NEW_ROUTE = "Click the map to start a new route.";

// A failure said as what the user can do about it: {advice, detail, hint, retry}. The detail
// keeps the engine's or routegate's own words.
async function explain(failure, points, travel) {
  const { status, code, detail } = failure;
  const said = (advice, retry) => ({ advice, detail, hint: NEW_ROUTE, retry });
  if (status === 0) {
    return said("routegate cannot be reached. Check that it is still running (make run), then "
      + "ask again.", true);
  }
  if (code === 171) {
    const off = await offTheStreets(points, travel);
    const which = off[0] && off[1] ? "Both points are"
      : off[0] ? "The start is" : off[1] ? "The destination is" : "A point is";
    const them = off[0] && off[1] ? "them" : "it";
    return said(`${which} too far from ${USABLE_STREETS[travel]}. Click the map to start again, `
      + `and set ${them} nearer a street.`, false);
  }
  if (code === 442) {
    return said(`No route joins the start and the destination ${TRAVEL[travel]}. Choose another `
      + "way of travel, or click the map to start a new route.", false);
  }
  if (status >= 500 && code === null) {
    // routegate's own answer: the engine behind it did not answer, or not in time
    return said("routegate got no answer from the routing engine. Check that the engine is "
      + "running (make run starts one), then ask again.", true);
  }
  if (status >= 500) {
    return said("The routing engine failed on this request. Ask again, or click the map to "
      + "start a new route.", true);
  }
  return said("No route came back for these points. Click the map to start a new route; the "
    + "details below say what was refused.", false);
}

// Which of the points the engine finds no street near: each is asked for as a route to itself.
// A point whose answer is anything else (a route, another error) counts as near a street.
function offTheStreets(points, travel) {
  return Promise.all(points.map((p) => ask([p, p], travel).then(
    (answer) => Boolean(answer.failure && answer.failure.code === 171))));
}

function showError({ advice, detail, hint, retry }) {
  clearRoute();
  el("error-advice").textContent = advice;
  el("error-detail").textContent = detail;
  el("retry").hidden = !retry;
  el("error").hidden = false;
  setHint(hint);
}

function showRoute(trip) {
  clearRoute();
  const list = el("maneuvers");
  for (const leg of trip.legs) {
    const shape = decodePolyline(leg.shape, 6);
    routeLayers.push(L.polyline(shape, {
      color: "#1f5fbf", weight: 6, opacity: 0.85, className: "route-line", interactive: false,
    }).addTo(map));
    for (const m of leg.maneuvers) {
      const item = document.createElement("li");
      item.append(m.instruction);
      if (m.length > 0) {
        const meta = document.createElement("span");
        meta.className = "meta";
        meta.textContent = `${formatLength(m.length)} · ${formatTime(m.time)}`;
        item.append(meta);
      }
      const stretch = shape.slice(m.begin_shape_index, m.end_shape_index + 1);
      let highlight = null;
      item.addEventListener("mouseenter", () => {
        highlight = L.polyline(stretch, { color: "#ffd400", weight: 9, interactive: false })
          .addTo(map);
      });
      item.addEventListener("mouseleave", () => highlight && highlight.remove());
      list.append(item);
    }
  }
  const summary = el("summary");
  summary.textContent = `${formatLength(trip.summary.length)} · ${formatTime(trip.summary.time)}`;
  summary.dataset.length = trip.summary.length;
  summary.dataset.time = trip.summary.time;
  el("result").hidden = false;
}

function formatLength(km) {
  return km < 1 ? `${Math.round(km * 1000)} m` : `${km.toFixed(2)} km`;
}

function formatTime(seconds) {
  if (seconds < 60) return `${Math.round(seconds)} s`;
  const minutes = Math.round(seconds / 60);
  return minutes < 60 ? `${minutes} min` : `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

// Valhalla's shapes are encoded polylines with six decimal digits.
function decodePolyline(text, precision) {
  const factor = 10 ** precision;
  const points = [];
  let index = 0;
  let lat = 0;
  let lon = 0;
  while (index < text.length) {
    const deltas = [];
    for (let k = 0; k < 2; k++) {
      let result = 0;
      let shift = 0;
      let byte;
      do {
        byte = text.charCodeAt(index++) - 63;
        result += (byte & 0x1f) * 2 ** shift;
        shift += 5;
      } while (byte >= 0x20);
      deltas.push(result % 2 ? -(result + 1) / 2 : result / 2);
    }
    lat += deltas[0];
    lon += deltas[1];
    points.push([lat / factor, lon / factor]);
  }
  return points;
}

drawStreets().then(
  () => { document.body.dataset.ready = "true"; },
  (err) => showError({
    advice: "The streets could not be loaded. Reload the page; if that fails too, check that "
      + "routegate serves static/network.geojson.",
    detail: `GET /static/network.geojson: ${err.message}`,
    hint: "Reload the page to try again.",
    retry: false,
  }));
