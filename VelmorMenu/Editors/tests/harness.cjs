// Opens the editor pages in Debian's chromium with a stand-in for the application's side: the
// message handler records what the page posts, and the test calls the page's render function
// the way the application does.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { pathToFileURL } = require("node:url");
const { chromium } = require("playwright-core");

const pagesFolder = process.env.VELMOR_EDITORS_DIR || path.join(__dirname, "..");
const screenshotFolder = process.env.VELMOR_SCREENSHOTS || path.join(os.tmpdir(), "velmor-editor-screenshots");

// The browser's sandbox cannot run as root; only then is it turned off.
function launch() {
  const root = typeof process.getuid === "function" && process.getuid() === 0;
  return chromium.launch({
    executablePath: process.env.VELMOR_CHROMIUM || "/usr/bin/chromium",
    args: root ? ["--no-sandbox"] : [],
  });
}

// Runs in the page before its own scripts.
function standIn() {
  window.__posted = [];
  window.__violations = [];
  window.webkit = {
    messageHandlers: {
      velmor: {
        // The real handler receives a copy made through JSON, so that is what is kept.
        postMessage: (body) => window.__posted.push(JSON.parse(JSON.stringify(body))),
      },
    },
  };
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__violations.push(event.violatedDirective + " " + event.blockedURI);
  });
}

async function open(browser, name, { scheme = "light", width = 326, height = 420 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme: scheme, locale: "ru-RU" });
  await context.addInitScript(standIn);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.goto(pathToFileURL(path.join(pagesFolder, name + ".html")).href);
  const render = name === "Rules" ? "renderRules" : "renderNetworks";
  return {
    page,
    push: (state) => page.evaluate(([fn, s]) => window[fn](s), [render, state]),
    posted: () => page.evaluate(() => window.__posted),
    // Every page must work under its own policy and without a script error.
    close: async () => {
      const violations = await page.evaluate(() => window.__violations);
      await context.close();
      assert.deepEqual(errors, [], "script errors");
      assert.deepEqual(violations, [], "content security policy violations");
    },
  };
}

// The panel's background as the page sees it through its transparent body.
async function panelBackground(page, scheme) {
  const session = await page.context().newCDPSession(page);
  const color = scheme === "dark" ? { r: 28, g: 36, b: 38, a: 1 } : { r: 240, g: 245, b: 245, a: 1 };
  await session.send("Emulation.setDefaultBackgroundColorOverride", { color });
}

async function screenshot(page, scheme, file) {
  fs.mkdirSync(screenshotFolder, { recursive: true });
  await panelBackground(page, scheme);
  await page.screenshot({ path: path.join(screenshotFolder, file) });
}

module.exports = { launch, open, screenshot, pagesFolder };
