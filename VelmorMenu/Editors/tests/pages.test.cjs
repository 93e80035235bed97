"use strict";

// What both pages share: their content security policy, only local files of their own, and a
// look for a person to check (screenshots in both schemes, not compared).

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const zlib = require("node:zlib");
const { launch, open, screenshot, pagesFolder } = require("./harness.cjs");

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const names = ["Rules", "Networks"];

test("each page loads only its own files, by relative names, and has no inline script", () => {
  for (const name of names) {
    const html = fs.readFileSync(path.join(pagesFolder, name + ".html"), "utf8");
    const policy = html.match(/<meta http-equiv="Content-Security-Policy" content="([^"]+)">/);
    assert.ok(policy, name);
    const directives = Object.fromEntries(policy[1].split(";").map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v]));
    assert.deepEqual(directives["default-src"], ["'none'"], name);
    assert.deepEqual(directives["script-src"], ["'self'"], name);
    assert.deepEqual(directives["style-src"], ["'self'"], name);
    const references = [...html.matchAll(/\b(?:src|href)="([^"]*)"/g)].map((m) => m[1]);
    assert.deepEqual(references.sort(), ["Editor.css", "Editor.js", name + ".js"].sort(), name);
    for (const file of references) assert.ok(fs.existsSync(path.join(pagesFolder, file)), file);
    assert.doesNotMatch(html, /<script>|<script(?![^>]*\bsrc=)[^>]*>|\son[a-z]+=|style="/i, name);
  }
});

test("the policy holds in the browser: no inline script, no foreign load", async () => {
  for (const name of names) {
    const { page } = await open(browser, name);
    const blocked = await page.evaluate(async () => {
      const script = document.createElement("script");
      script.textContent = "window.__inline = true";
      document.body.append(script);
      const image = document.createElement("img");
      image.src = "http://127.0.0.1:9/x.png";
      document.body.append(image);
      const button = document.createElement("button");
      button.setAttribute("onclick", "window.__inline = true");
      document.body.append(button);
      button.click();
      await new Promise((resolve) => setTimeout(resolve, 50));
      return { ran: window.__inline === true, violations: window.__violations.map((v) => v.split(" ")[0]) };
    });
    assert.equal(blocked.ran, false, name);
    assert.deepEqual(blocked.violations.sort(), ["img-src", "script-src-attr", "script-src-elem"], name);
    await page.context().close();
  }
});

const amsterdam = "0123456789abcdef01234567";
const helsinki = "fedcba9876543210fedcba98";

const rulesState = {
  rows: [
    { type: "set", value: "ads", action: "block" },
    { type: "domain_keyword", value: "Tracker", action: "skip" },
    { type: "domain_suffix", value: "example.com", action: "vpn" },
    { type: "ip_cidr", value: "203.0.113.7", action: "direct" },
  ],
  busy: false,
  home: false,
  proxy: false,
  error: "",
  protection: "Интернет заблокирован",
  release: { phase: "downloading", active: "№41", available: 42, megabytes: "3,2", percent: 64 },
  index: zlib.gzipSync(JSON.stringify({ version: "1", lists: { ads: {}, ru: {}, youtube: {} } })).toString("base64"),
};

const networksState = {
  rows: [
    { name: "Дом", cidr: "192.168.50.0/24", enabled: true, servers: [amsterdam] },
    { name: "Лаборатория", cidr: "10.20.0.0/16", enabled: false, servers: [amsterdam, helsinki] },
    { name: "Камеры", cidr: "192.168.60.0/24", enabled: true, servers: [amsterdam] },
  ],
  servers: [{ name: "🇳🇱 Амстердам", id: amsterdam }, { name: "🇫🇮 Хельсинки", id: helsinki }],
  selected: amsterdam,
  mode: "vpn",
  bypass: ["192.168.60.0/24"],
  busy: false,
  error: "",
};

test("screenshots of both pages in the light and the dark scheme", async () => {
  for (const scheme of ["light", "dark"]) {
    for (const [name, state] of [["Rules", rulesState], ["Networks", networksState]]) {
      const editor = await open(browser, name, { scheme });
      await editor.push(state);
      if (name === "Rules") await editor.page.waitForFunction(() => document.querySelectorAll('.rule [data-field="value"] option:not([hidden])').length === 3);
      await screenshot(editor.page, scheme, `${name}-${scheme}.png`);
      await editor.close();
    }
  }
});
