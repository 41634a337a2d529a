// The status page: plain HTML, CSS and script in one document, with nothing fetched but
// /status, so that it works on a machine without internet. Everything it shows is set as
// text (textContent, SVG attributes of numbers), never parsed as markup.
#include "stats/stats.hpp"

namespace tarnvale::stats {

std::string_view status_page() noexcept {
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
</style>
</head>
<body>
<header>
  <h1>tarnvale</h1>
  <span id="hub" class="muted">loading…</span>
  <span id="state" class="muted"></span>
  <input id="filter" type="search" placeholder="filter mountpoints" aria-label="filter mountpoints">
</header>
<main id="mountpoints"></main>
<section id="hubwide"></section>
<script>
"use strict";
const refreshMs = 3000;
let lastStatus = null;

// Bidirectional controls in a name could reorder what follows; they are shown as their codes.
const bidiControls = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null)
    node.textContent = String(text).replace(bidiControls, c => "\\u{" + c.codePointAt(0).toString(16) + "}");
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
  for (const gateway of status.gateways) {
    pairs.push(["gateway " + gateway.mountpoint,
      gateway.state + ", " + gateway.reconnects + " reconnects" + (gateway.last_error ? ", last error: " + gateway.last_error : ""),
      gateway.state === "connected" ? "good" : "bad"]);
  }
  parts.push(definitions(pairs));
  return parts;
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
