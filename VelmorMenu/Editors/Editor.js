// Shared pieces of the two editor pages: building elements, talking to the application, and
// the text checks both pages mirror from the core. Every text from the application goes into
// the page through textContent, value or an attribute, never as markup.
"use strict";

window.VelmorEditor = (() => {
  // The application refuses a list whose JSON is longer than this.
  const maxBodyBytes = 98304;

  // el("div", {class: "x", disabled: true}, child, "text") — strings become text nodes.
  function el(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) {
      if (value === false || value === undefined || value === null) continue;
      node.setAttribute(name, value === true ? "" : String(value));
    }
    for (const child of children) {
      if (child === undefined || child === null || child === false) continue;
      node.append(typeof child === "string" ? document.createTextNode(child) : child);
    }
    return node;
  }

  const svgNS = "http://www.w3.org/2000/svg";
  const paths = {
    back: "M9 2 3 8l6 6",
    up: "M3 10l5-5 5 5",
    down: "M3 6l5 5 5-5",
    remove: "M4 4l8 8M12 4l-8 8",
  };
  function icon(name) {
    const svg = document.createElementNS(svgNS, "svg");
    svg.setAttribute("viewBox", "0 0 16 16");
    svg.setAttribute("aria-hidden", "true");
    const path = document.createElementNS(svgNS, "path");
    path.setAttribute("d", paths[name]);
    path.setAttribute("fill", "none");
    path.setAttribute("stroke", "currentColor");
    path.setAttribute("stroke-width", "1.8");
    path.setAttribute("stroke-linecap", "round");
    path.setAttribute("stroke-linejoin", "round");
    svg.append(path);
    return svg;
  }

  function post(body) {
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmor;
    if (handler) handler.postMessage(body);
  }

  function setGateway(on) {
    if (on) document.documentElement.setAttribute("data-gateway", "");
    else document.documentElement.removeAttribute("data-gateway");
  }

  // The scheme the host gives (window.velmorScheme before the page's scripts, setScheme after),
  // else the desktop's, followed as it changes.
  const desktopDark = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  let hostScheme = window.velmorScheme === "dark" || window.velmorScheme === "light" ? window.velmorScheme : null;
  function applyScheme() {
    const dark = hostScheme ? hostScheme === "dark" : Boolean(desktopDark && desktopDark.matches);
    document.documentElement.setAttribute("data-scheme", dark ? "dark" : "light");
  }
  function setScheme(name) {
    if (name !== "dark" && name !== "light") return;
    hostScheme = name;
    applyScheme();
  }
  if (desktopDark) desktopDark.addEventListener("change", applyScheme);
  applyScheme();

  const encoder = new TextEncoder();
  function utf8Length(text) {
    return encoder.encode(text).length;
  }

  function bodyFits(list) {
    return utf8Length(JSON.stringify(list)) <= maxBodyBytes;
  }

  const controlOrFormat = /[\p{Cc}\p{Cf}]/u;
  function hasControlOrFormat(text) {
    return controlOrFormat.test(text);
  }

  // Characters as a person counts them.
  const segmenter = typeof Intl.Segmenter === "function" ? new Intl.Segmenter(undefined, {granularity: "grapheme"}) : null;
  function characterCount(text) {
    if (!segmenter) return Array.from(text).length;
    let count = 0;
    for (const _ of segmenter.segment(text)) count++;
    return count;
  }

  // Dotted quad as the system's address reader takes it: four decimal parts 0-255, no leading zero.
  function ipv4Bytes(text) {
    const parts = text.split(".");
    if (parts.length !== 4) return null;
    const bytes = [];
    for (const part of parts) {
      if (!/^(0|[1-9][0-9]{0,2})$/.test(part)) return null;
      const n = Number(part);
      if (n > 255) return null;
      bytes.push(n);
    }
    return bytes;
  }

  function ipv6Valid(text) {
    let head = text;
    let groupsWanted = 8;
    // A dotted quad may stand for the last two groups.
    const lastColon = text.lastIndexOf(":");
    if (text.slice(lastColon + 1).includes(".")) {
      if (!ipv4Bytes(text.slice(lastColon + 1))) return false;
      head = text.slice(0, lastColon + 1) + "0";
      groupsWanted = 7;
    }
    const halves = head.split("::");
    if (halves.length > 2) return false;
    const groups = (half) => (half === "" ? [] : half.split(":"));
    const left = groups(halves[0]);
    const right = halves.length === 2 ? groups(halves[1]) : [];
    const all = left.concat(right);
    if (!all.every((g) => /^[0-9a-fA-F]{1,4}$/.test(g))) return false;
    if (halves.length === 2) return all.length < groupsWanted;
    return all.length === groupsWanted;
  }

  // Exactly one IPv4 or IPv6 address, nothing around it.
  function isAddress(text) {
    return text.includes(":") ? ipv6Valid(text) : ipv4Bytes(text) !== null;
  }

  function equalJson(a, b) {
    return JSON.stringify(a) === JSON.stringify(b);
  }

  function clone(value) {
    return JSON.parse(JSON.stringify(value));
  }

  return {el, icon, post, setGateway, setScheme, utf8Length, bodyFits, hasControlOrFormat, characterCount, ipv4Bytes, isAddress, equalJson, clone};
})();
