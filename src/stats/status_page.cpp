// The status page: plain HTML, CSS and script in one document, with nothing fetched but
// /status, so that it works on a machine without internet. Everything it shows is set as
// text (textContent, SVG attributes of numbers), never parsed as markup.
#include "stats/stats.hpp"

namespace tarnvale::stats {

// The view points at a string literal, so it stays valid for the life of the program and a call
// copies nothing. In the page, refresh() fetches `status`, resolved against the page's own
// address, keeps the JSON in lastStatus and calls render(), which rebuilds cards, hub list and map
// from it. Typing in the filter calls render() alone: it narrows the cards without a request,
// while map and hub list still cover everything. The next refresh is set in `finally`, 3 s after
// the last one ended, so neither an error nor the 10 s abort stops the loop.
std::string_view status_page() noexcept {
    // The raw string ends at the first `)page"`, so the page text must not contain that sequence;
    // quotes and backslashes in it need no escaping. Lower limits keep the divisions finite:
    // chart() scales to a peak of at least 1, so an idle stream lies at y = 59, on the baseline,
    // and a larger peak reaches y = 3; map() spans at least 1 km, so a lone station still gets a
    // scale. For the scale bar, a 30 km span gives target 7.5 and unit 1, hence "5 km"; a 1 km
    // span gives 0.25 and 0.1, hence "200 m".
    return R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy"
      content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'">
<title>tarnvale</title>
<style>
  :root { color-scheme: light dark; --line: #8884; --muted: #888; --accent: #2a7ab0; --bad: #c0392b; --good: #27ae60; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 15px/1.4 system-ui, sans-serif; }
  header { display: flex; flex-wrap: wrap; gap: .3rem 1rem; align-items: baseline; padding: .8rem 1rem;
           border-bottom: 1px solid var(--line); }
  header h1 { font-size: 1.2rem; margin: 0; }
  .muted { color: var(--muted); }
  .bad { color: var(--bad); }
  .small { font-size: .8rem; margin-bottom: .4rem; }
  .good { color: var(--good); }
  main { padding: 1rem; display: grid; gap: 1rem; grid-template-columns: repeat(auto-fill, minmax(19rem, 1fr)); }
  section { padding: 0 1rem 1rem; }
  input { font: inherit; padding: .3rem .5rem; width: 12rem; max-width: 100%; }
  article { border: 1px solid var(--line); border-radius: .5rem; padding: .8rem; min-width: 0; }
  article h2 { font-size: 1.05rem; margin: 0 0 .4rem; overflow-wrap: anywhere; }
  dl { display: grid; grid-template-columns: max-content 1fr; gap: .1rem .8rem; margin: 0 0 .5rem; }
  dt { color: var(--muted); }
  dd { margin: 0; overflow-wrap: anywhere; }
  h2, dd, td, span { unicode-bidi: isolate; }
  .chips span { display: inline-block; border: 1px solid var(--line); border-radius: 1rem; padding: 0 .5rem;
                margin: 0 .2rem .2rem 0; font-size: .85rem; }
  table { border-collapse: collapse; width: 100%; font-size: .85rem; font-variant-numeric: tabular-nums; }
  th, td { text-align: right; padding: .1rem .4rem; border-bottom: 1px solid var(--line); }
  th:first-child, td:first-child { text-align: left; }
  svg { width: 100%; height: 4rem; display: block; margin: .3rem 0; }
  svg polyline { fill: none; stroke: var(--accent); stroke-width: 1.5; vector-effect: non-scaling-stroke; }
  svg line { stroke: var(--line); vector-effect: non-scaling-stroke; }
  svg.map { height: auto; max-height: 70vh; border: 1px solid var(--line); border-radius: .5rem; }
  svg.map circle.station { fill: var(--accent); }
  svg.map circle.rover { fill: var(--good); }
  svg.map line.joined { stroke: var(--good); }
  svg.map line.scale { stroke: currentColor; stroke-width: 2; }
  svg.map text { font-size: 11px; fill: currentColor; }
</style>
</head>
<body>
<header>
  <h1>tarnvale</h1>
  <span id="hub" class="muted">loading…</span>
  <span id="state" class="muted"></span>
  <input id="filter" type="search" placeholder="filter mountpoints" aria-label="filter mountpoints">
</header>
<section id="map"></section>
<main id="mountpoints"></main>
<section id="hubwide"></section>
<script>
"use strict";
const refreshMs = 3000;
let lastStatus = null;

// Bidirectional controls in a name could reorder what follows; they are shown as their codes.
const bidiControls = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

function shown(text) {
  return String(text).replace(bidiControls, c => "\\u{" + c.codePointAt(0).toString(16) + "}");
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = shown(text);
  return node;
}

function rate(bytesPerSecond) {
  if (bytesPerSecond >= 1e6) return (bytesPerSecond / 1e6).toFixed(2) + " MB/s";
  if (bytesPerSecond >= 1e3) return (bytesPerSecond / 1e3).toFixed(1) + " kB/s";
  return Math.round(bytesPerSecond) + " B/s";
}

function duration(seconds) {
  if (seconds === null || seconds === undefined) return "never";
  if (seconds < 90) return Math.round(seconds) + " s";
  if (seconds < 5400) return Math.round(seconds / 60) + " min";
  if (seconds < 172800) return Math.round(seconds / 3600) + " h";
  return Math.round(seconds / 86400) + " d";
}

function definitions(pairs) {
  const list = el("dl");
  for (const [term, value, className] of pairs) {
    list.append(el("dt", null, term), el("dd", className, value));
  }
  return list;
}

// Bytes per second of the last ten minutes, oldest first, as a line over a baseline.
function chart(points) {
  const ns = "http://www.w3.org/2000/svg";
  const width = 300, height = 60;
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", `0 0 ${width} ${height}`);
  svg.setAttribute("preserveAspectRatio", "none");
  svg.setAttribute("role", "img");
  const top = Math.max(1, ...points.filter(Number.isFinite));
  svg.setAttribute("aria-label", "bytes per second, last 10 minutes, peak " + rate(top));
  const base = document.createElementNS(ns, "line");
  base.setAttribute("x1", 0); base.setAttribute("x2", width);
  base.setAttribute("y1", height - 1); base.setAttribute("y2", height - 1);
  const line = document.createElementNS(ns, "polyline");
  const step = points.length > 1 ? width / (points.length - 1) : width;
  line.setAttribute("points", points.map((value, i) => {
    const y = height - 1 - (Number.isFinite(value) ? value : 0) / top * (height - 4);
    return (i * step).toFixed(1) + "," + y.toFixed(1);
  }).join(" "));
  svg.append(base, line);
  return svg;
}

function messagesTable(messages) {
  const table = el("table");
  const head = el("tr");
  head.append(el("th", null, "type"), el("th", null, "count"), el("th", null, "interval"));
  table.append(head);
  for (const message of messages) {
    const row = el("tr");
    const interval = message.interval_s === null ? "–" : (+message.interval_s.toPrecision(3)) + " s";
    row.append(el("td", null, message.type), el("td", null, message.count), el("td", null, interval));
    table.append(row);
  }
  return table;
}

function card(stream, hubTime) {
  const article = el("article");
  article.append(el("h2", null, stream.mountpoint));
  const age = stream.last_data_age_s;
  const position = stream.position
    ? stream.position[0].toFixed(6) + ", " + stream.position[1].toFixed(6) + ", " + stream.position[2].toFixed(1) + " m"
    : "unknown";
  const sources = stream.sources.length === 0 ? "none"
    : stream.sources.map(s => `${s.kind} ${s.peer} for ${duration((hubTime - s.since) / 1000)}${s.standby ? " (standby)" : ""}`).join("; ");
  article.append(definitions([
    ["rate", rate(stream.rate_bps)],
    ["last data", age === null ? "never" : duration(age) + " ago", age !== null && age > 10 ? "bad" : null],
    ["subscribers", stream.subscribers + " (" + stream.subscribers_total + " in all)"],
    ["station", stream.station_id === null ? "unknown" : stream.station_id],
    ["position", position],
    ["sources", sources, stream.sources.length === 0 ? "bad" : null],
    ["receiver", stream.receiver ? [stream.receiver.type, stream.receiver.firmware].filter(Boolean).join(" ") : "unknown"],
    ["antenna", stream.antenna ? stream.antenna.descriptor : "unknown"],
  ]));
  const systems = el("div", "chips");
  for (const system of stream.systems) systems.append(el("span", null, system));
  if (stream.systems.length > 0) systems.append(el("span", null, stream.carrier === 2 ? "multi-band" : "single band"));
  const peak = Math.max(0, ...stream.rate_history_bps);
  article.append(systems, chart(stream.rate_history_bps),
                 el("div", "muted small", "bytes per second over 10 minutes, peak " + rate(peak)),
                 messagesTable(stream.messages));
  return article;
}

function hubwide(status) {
  const parts = [el("h2", null, "Hub")];
  const mqtt = status.mqtt;
  const pairs = [
    ["MQTT", !mqtt.enabled ? "off" : (mqtt.connected ? "connected" : "not connected") +
      `, ${mqtt.records_published} records published, ${mqtt.records_dropped} dropped`,
      mqtt.enabled && !mqtt.connected ? "bad" : null],
    ["refused requests", Object.entries(status.refused_requests).map(([k, v]) => k + " " + v).join(", ") || "none"],
    ["connections", Object.entries(status.connections).map(([k, v]) => k + " " + v).join(", ") || "none"],
  ];
  for (const listener of status.listeners) {
    pairs.push(["listener " + listener.name, listener.address + ", " + listener.state,
      listener.state === "listening" ? "good" : "bad"]);
  }
  pairs.push(["waiting rovers", status.waiting.map(w => `${w.mountpoint} (${w.subscribers})`).join(", ") || "none",
    status.waiting.length > 0 ? "bad" : null]);
  for (const gateway of status.gateways) {
    pairs.push(["gateway " + gateway.mountpoint,
      gateway.state + ", " + gateway.reconnects + " reconnects" + (gateway.last_error ? ", last error: " + gateway.last_error : ""),
      gateway.state === "connected" ? "good" : "bad"]);
  }
  for (const nearest of status.nearest || []) {
    pairs.push(["nearest " + nearest.mountpoint, nearest.rovers + " rovers, " + nearest.switches + " switches; " +
      (Object.entries(nearest.rovers_per_base).map(([k, v]) => k + " " + v).join(", ") || "no rover on a base")]);
  }
  parts.push(definitions(pairs));
  return parts;
}

// Stations with a known position and the rovers of nearest mountpoints, each joined to its
// base, on an equirectangular plane around the stations, with a scale bar. Drawn here: nothing
// is fetched from elsewhere.
function map(status) {
  const ns = "http://www.w3.org/2000/svg";
  const stations = new Map();
  for (const m of status.mountpoints) if (m.position) stations.set(m.mountpoint, [m.position[0], m.position[1]]);
  for (const n of status.nearest || []) for (const m of n.members) if (!stations.has(m.mountpoint)) stations.set(m.mountpoint, m.position);
  const rovers = [];
  for (const n of status.nearest || []) for (const r of n.rover_list) if (r.position) rovers.push(r);
  if (stations.size === 0) return [];
  const points = [...stations.values()];
  const lat0 = points.reduce((sum, p) => sum + p[0], 0) / points.length;
  const lon0 = points.reduce((sum, p) => sum + p[1], 0) / points.length;
  const kmPerDegree = 111.195, shrink = Math.cos(lat0 * Math.PI / 180);
  const plane = p => [(p[1] - lon0) * shrink * kmPerDegree, (lat0 - p[0]) * kmPerDegree];
  const all = points.concat(rovers.map(r => r.position)).map(plane);
  const xs = all.map(p => p[0]), ys = all.map(p => p[1]);
  const minX = Math.min(...xs), minY = Math.min(...ys);
  const spanKm = Math.max(1, Math.max(...xs) - minX, Math.max(...ys) - minY);
  const size = 600, margin = 40, scale = (size - 2 * margin) / spanKm;
  const at = p => { const q = plane(p); return [margin + (q[0] - minX) * scale, margin + (q[1] - minY) * scale]; };
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("class", "map");
  svg.setAttribute("viewBox", `0 0 ${size} ${size}`);
  svg.setAttribute("role", "img");
  svg.setAttribute("aria-label", `map of ${stations.size} stations and ${rovers.length} rovers`);
  const add = (tag, attributes, text) => {
    const node = document.createElementNS(ns, tag);
    for (const [k, v] of Object.entries(attributes)) node.setAttribute(k, v);
    if (text !== undefined) node.textContent = shown(text);
    svg.append(node);
  };
  for (const r of rovers) {
    const [x, y] = at(r.position);
    if (r.base && stations.has(r.base)) {
      const [bx, by] = at(stations.get(r.base));
      add("line", {class: "joined", x1: x.toFixed(1), y1: y.toFixed(1), x2: bx.toFixed(1), y2: by.toFixed(1)});
    }
    add("circle", {class: "rover", cx: x.toFixed(1), cy: y.toFixed(1), r: 3});
  }
  for (const [name, p] of stations) {
    const [x, y] = at(p);
    add("circle", {class: "station", cx: x.toFixed(1), cy: y.toFixed(1), r: 4});
    add("text", {x: (x + 6).toFixed(1), y: (y - 6).toFixed(1)}, name);
  }
  // A round length near a quarter of the width.
  const target = spanKm / 4, unit = Math.pow(10, Math.floor(Math.log10(target)));
  const km = [5, 2, 1].map(f => f * unit).find(v => v <= target) || unit;
  add("line", {class: "scale", x1: margin, y1: size - 15, x2: (margin + km * scale).toFixed(1), y2: size - 15});
  add("text", {x: margin, y: size - 20}, km >= 1 ? km + " km" : km * 1000 + " m");
  return [el("h2", null, "Map"), svg];
}

function render() {
  const status = lastStatus;
  if (!status) return;
  const filter = document.getElementById("filter").value.toLowerCase();
  const shown = status.mountpoints.filter(m => m.mountpoint.toLowerCase().includes(filter));
  document.getElementById("hub").textContent =
    `version ${status.version}, up ${duration(status.uptime_s)}, ${status.mountpoints.length} mountpoints`;
  document.getElementById("mountpoints").replaceChildren(...shown.map(m => card(m, status.time)));
  document.getElementById("hubwide").replaceChildren(...hubwide(status));
  document.getElementById("map").replaceChildren(...map(status));
}

// One request at a time, each given up after 10 s: a page left open for days never piles up
// requests or nodes.
async function refresh() {
  const state = document.getElementById("state");
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), 10000);
  try {
    const response = await fetch("status", { cache: "no-store", signal: controller.signal });
    if (!response.ok) throw new Error("HTTP " + response.status);
    lastStatus = await response.json();
    render();
    state.textContent = "updated " + new Date().toLocaleTimeString();
    state.className = "muted";
  } catch (error) {
    state.textContent = "no answer from the hub (" + error.message + "), showing older data";
    state.className = "bad";
  } finally {
    clearTimeout(timer);
    setTimeout(refresh, refreshMs);
  }
}

document.getElementById("filter").addEventListener("input", render);
refresh();
</script>
</body>
</html>
)page";
}

}  // namespace tarnvale::stats
