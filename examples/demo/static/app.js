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
    markers.forEach((m) => m.remove());
    markers = [];
    clearRoute();
    start = event.latlng;
    destination = null;
    mark(start, "#2a9d4b");
    el("hint").textContent = "Now click the destination.";
  } else {
    destination = event.latlng;
    mark(destination, "#d6402b");
    el("hint").textContent = "Click the map again to start a new route.";
    requestRoute();
  }
});

document.querySelectorAll('input[name="costing"]').forEach((input) =>
  input.addEventListener("change", () => {
    if (start && destination) requestRoute();
  }));

async function requestRoute() {
  const number = ++requestNumber;
  const request = {
    locations: [start, destination].map((p) => ({ lat: p.lat, lon: p.lng })),
    costing: costing(),
    directions_options: { units: "kilometers" },
  };
  el("hint").textContent = "Asking for a route…";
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
    if (number === requestNumber) showError(`The request failed: ${err.message}`);
    return;
  }
  if (number !== requestNumber) return;
  el("hint").textContent = "Click the map again to start a new route.";
  if (!response.ok) {
    showError(errorText(response, text));
    return;
  }
  let answer;
  try {
    answer = JSON.parse(text);
  } catch (err) {
    showError(`The answer is not JSON: ${text.slice(0, 300)}`);
    return;
  }
  showRoute(answer.trip);
}

// The engine's errors are JSON ({"error_code", "error"}); routegate's own (a 502 when the engine
// cannot be reached) are one line of plain text. Either is shown as it came.
function errorText(response, text) {
  const status = `${response.status} ${response.statusText}`.trim();
  try {
    const error = JSON.parse(text);
    if (error && typeof error.error === "string") {
      return `${status}: ${error.error}` + (error.error_code ? ` (error ${error.error_code})` : "");
    }
  } catch (err) {
    // not JSON: plain text
  }
  return `${status}: ${text.trim()}`;
}

function showError(message) {
  clearRoute();
  el("error").textContent = message;
  el("error").hidden = false;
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
  (err) => showError(`The streets could not be loaded: ${err.message}`));
