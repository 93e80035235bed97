"use strict";

const { test, before, after, beforeEach, afterEach } = require("node:test");
const assert = require("node:assert/strict");
const zlib = require("node:zlib");
const { launch, open } = require("./harness.cjs");

let browser;
let editor;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });
beforeEach(async () => { editor = await open(browser, "Rules"); });
afterEach(async () => { await editor.close(); });

const offline = { phase: "offline", active: "от 17.12", percent: 0 };
function state(fields = {}) {
  return { rows: [], busy: false, home: false, proxy: false, error: "", release: offline, ...fields };
}

const sample = [
  { type: "domain_suffix", value: "example.com", action: "vpn" },
  { type: "set", value: "ads", action: "block" },
  { type: "ip_cidr", value: "10.0.0.1", action: "direct" },
];

// What the rows show: the chosen type, value and action, and the mark.
function rows(page) {
  return page.evaluate(() => [...document.querySelectorAll(".rule")].map((card) => ({
    type: card.querySelector('[data-field="type"]').value,
    value: card.querySelector('[data-field="value"]').value,
    action: card.querySelector('[data-field="action"]').value,
    invalid: card.classList.contains("invalid"),
    message: card.querySelector(".message").textContent,
  })));
}

const field = (index, name) => `.rule[data-index="${index}"] [data-field="${name}"]`;

test("shows each rule with its type, value and action, and an empty list as such", async () => {
  const { page, push } = editor;
  await push(state({ rows: sample }));
  assert.deepEqual((await rows(page)).map(({ type, value, action }) => ({ type, value, action })), sample);
  assert.ok((await rows(page)).every((r) => !r.invalid));
  assert.equal(await page.isDisabled("#save"), true, "nothing to save yet");

  await push(state({ rows: [] }));
  assert.equal((await rows(page)).length, 0);
  assert.equal(await page.textContent(".empty"), "Правил пока нет");
});

test("edits, reorders, removes and adds, then posts the whole list", async () => {
  const { page, push, posted } = editor;
  await push(state({ rows: sample }));
  await page.fill(field(0, "value"), "example.org");
  await page.selectOption(field(1, "action"), "direct");
  await page.click(field(2, "up"));
  await page.click(field(0, "down"));
  await page.click("#add");
  await page.selectOption(field(3, "type"), "domain_keyword");
  await page.fill(field(3, "value"), "tracker");
  await page.selectOption(field(3, "action"), "skip");
  await page.click(field(2, "remove"));
  assert.equal(await page.textContent("#status"), "Изменения не сохранены");
  await page.click("#save");
  assert.deepEqual(await posted(), [[
    { type: "ip_cidr", value: "10.0.0.1", action: "direct" },
    { type: "domain_suffix", value: "example.org", action: "vpn" },
    { type: "domain_keyword", value: "tracker", action: "skip" },
  ]]);
});

test("removing every rule posts an empty list", async () => {
  const { page, push, posted } = editor;
  await push(state({ rows: sample.slice(0, 1) }));
  await page.click(field(0, "remove"));
  await page.click("#save");
  assert.deepEqual(await posted(), [[]]);
});

test("a typed value is marked where it is wrong and blocks saving until it is right", async () => {
  const { page, push, posted } = editor;
  await push(state({ rows: sample }));
  await page.click("#add");
  await page.fill(field(3, "value"), "Example.com");
  assert.equal(await page.getAttribute(field(3, "value"), "aria-invalid"), "true");
  assert.equal((await rows(page))[3].message, "Только строчные буквы");
  assert.equal(await page.isDisabled("#save"), true);
  assert.equal(await page.textContent("#status"), "Исправьте отмеченные правила");
  await page.fill(field(3, "value"), "example.net");
  assert.equal(await page.getAttribute(field(3, "value"), "aria-invalid"), "false");
  await page.click("#save");
  assert.equal((await posted())[0].length, 4);
});

// The core's checks, mirrored; true = accepted.
const values = [
  ["domain", "example.com", true],
  ["domain", "Example.com", false],
  ["domain", "example.com.", false],
  ["domain", "a..b", false],
  ["domain", "-a.com", false],
  ["domain", "a-.com", false],
  ["domain", "a".repeat(63) + ".com", true],
  ["domain", "a".repeat(64) + ".com", false],
  ["domain", "xn--80ak6aa92e.com", true],
  ["domain", "my_host.com", false],
  ["domain", "1.2.3.4", false],
  ["domain_suffix", "1.2.3.4", false],
  ["domain", "1.2.3", true],
  ["domain_suffix", "пример.рф", false],
  ["domain_keyword", "tracker", true],
  ["domain_keyword", "a b", false],
  ["domain_keyword", "a/b", false],
  ["domain_keyword", "a?b", false],
  ["domain_keyword", "a#b", false],
  ["domain_keyword", "a:b", false],
  ["domain_keyword", "a@b", false],
  ["domain_keyword", "a\tb", false],
  ["domain_keyword", "a\u200bb", false],
  ["domain_keyword", "a\u00a0b", false],
  ["domain_keyword", "пример", true],
  ["domain_keyword", "k".repeat(253), true],
  ["domain_keyword", "k".repeat(254), false],
  ["domain_keyword", "ж".repeat(127), false],
  ["domain_keyword", "", false],
  ["ip_cidr", "10.0.0.1", true],
  ["ip_cidr", "fe80::1", true],
  ["ip_cidr", "::ffff:192.0.2.1", true],
  ["ip_cidr", "::", true],
  ["ip_cidr", "10.0.0.0/8", false],
  ["ip_cidr", "FE80::1", false],
  ["ip_cidr", "010.0.0.1", false],
  ["ip_cidr", "10.0.0.256", false],
  ["ip_cidr", "1::2::3", false],
  ["ip_cidr", "1:2:3:4:5:6:7:8:9", false],
  ["ip_cidr", "1:2:3:4:5:6:7::8", false],
  ["ip_cidr", "example.com", false],
  ["set", "ads", true],
  ["set", "ru-ip", true],
  ["set", "private", false],
  ["set", "allow", false],
  ["set", "", false],
];

test("marks each value the core would refuse and only those", async () => {
  const { page, push } = editor;
  for (const [type, value, accepted] of values) {
    await push(state({ rows: [{ type, value, action: "vpn" }] }));
    const [shown] = await rows(page);
    assert.equal(shown.invalid, !accepted, `${type} ${JSON.stringify(value)}: ${shown.message}`);
    assert.equal(shown.message === "", accepted);
  }
});

test("one value of one kind may carry only one action", async () => {
  const { page, push } = editor;
  await push(state({ rows: [
    { type: "domain", value: "example.com", action: "direct" },
    { type: "domain_suffix", value: "example.com", action: "vpn" },
    { type: "domain", value: "example.com", action: "vpn" },
  ] }));
  assert.deepEqual((await rows(page)).map((r) => r.message), ["", "", "Такое правило уже есть"]);
});

const many = (n) => Array.from({ length: n }, (_, i) => ({ type: "domain", value: `host${i}.example`, action: "vpn" }));

test("at most 200 rules: the 200th leaves no room to add", async () => {
  const { page, push } = editor;
  await push(state({ rows: many(199) }));
  await page.click("#add");
  assert.equal(await page.isDisabled("#add"), true);
  await page.fill(field(199, "value"), "last.example");
  assert.equal(await page.isEnabled("#save"), true);
});

test("a list of 201 rules cannot be saved until one is removed", async () => {
  const { page, push } = editor;
  await push(state({ rows: many(201) }));
  await page.fill(field(0, "value"), "first.example");
  assert.equal(await page.isDisabled("#save"), true);
  assert.equal(await page.textContent("#status"), "Не больше 200 правил");
  await page.click(field(200, "remove"));
  assert.equal(await page.isEnabled("#save"), true);
});

test("changing a rule's type to a list offers the lists and clears the old value", async () => {
  const { page, push, posted } = editor;
  await push(state({ rows: sample.slice(0, 1) }));
  await page.selectOption(field(0, "type"), "set");
  assert.equal((await rows(page))[0].message, "Выберите список");
  const offered = await page.$$eval(`${field(0, "value")} option:not([hidden])`, (o) => o.map((x) => x.value));
  assert.deepEqual(offered, ["ads", "ru", "ru-ip", "external", "youtube", "ai", "google"]);
  await page.selectOption(field(0, "value"), "youtube");
  await page.click("#save");
  assert.deepEqual(await posted(), [[{ type: "set", value: "youtube", action: "vpn" }]]);
});

function index(lists) {
  const json = JSON.stringify({ version: "20261217-a9e791e7d434", lists });
  return zlib.gzipSync(Buffer.from(json)).toString("base64");
}

test("the lists of the rule index are the choices for a list rule, also in later pushes", async () => {
  const { page, push } = editor;
  const rules = [{ type: "set", value: "ads", action: "block" }];
  await push(state({ rows: rules, index: index({ ads: { domain_suffix: ["ads.example"] }, youtube: {}, private: {} }) }));
  const choices = () => page.$$eval(`${field(0, "value")} option:not([hidden])`, (o) => o.map((x) => x.value));
  await page.waitForFunction(() => document.querySelectorAll('.rule [data-field="value"] option').length === 2);
  assert.deepEqual(await choices(), ["ads", "youtube"]);
  await push(state({ rows: rules, busy: true }));
  assert.deepEqual(await choices(), ["ads", "youtube"]);
  assert.equal((await rows(page))[0].value, "ads");
});

test("an unreadable index leaves the known lists as choices", async () => {
  const { page, push } = editor;
  await push(state({ rows: [{ type: "set", value: "ru", action: "direct" }], index: "bm90IGd6aXA=" }));
  await page.waitForTimeout(50);
  const offered = await page.$$eval(`${field(0, "value")} option:not([hidden])`, (o) => o.map((x) => x.value));
  assert.equal(offered.length, 7);
});

// Notice → [text, button label, button usable].
const notices = [
  [{ phase: "idle", active: "№41", available: 42, megabytes: "3,2", percent: 0 }, "Доступен новый набор №42 · 3,2 МБ", "Скачать", true],
  [{ phase: "checking", active: "№41", percent: 0 }, "Проверяем обновления…", "Проверить", false],
  [{ phase: "downloading", active: "№41", available: 42, megabytes: "3,2", percent: 37 }, "Загружаем набор №42 · 37%", "Проверить", false],
  [{ phase: "verifying", active: "№41", available: 42, megabytes: "3,2", percent: 0 }, "Проверяем и сохраняем набор №42…", "Проверить", false],
  [{ phase: "failed", active: "№41", reason: "Туннель ещё не готов", percent: 0 }, "Туннель ещё не готов", "Повторить", true],
  [{ phase: "prepared", active: "№41", available: 42, megabytes: "3,2", percent: 0 }, "Набор №42 применится при следующем подключении", "Проверить", true],
  [{ phase: "current", active: "№42", available: 42, megabytes: "3,2", percent: 0 }, "Новых наборов нет", "Проверить", true],
  [{ phase: "offline", active: "от 17.12", percent: 0 }, "Обновления проверяются при подключении", "Проверить", false],
  [{ phase: "unavailable", reason: "Доступ запрещён (403)", percent: 0 }, "Доступ запрещён (403)", "Повторить", true],
  [{ phase: "gateway", active: "№41", percent: 0 }, "Через Gateway обновления не проверяются", "Проверить", false],
];

test("shows the rule release notice of every phase, and its button asks for the rules", async () => {
  const { page, push, posted } = editor;
  let asked = 0;
  for (const [release, text, label, usable] of notices) {
    await push(state({ release }));
    assert.equal(await page.textContent("#release-text"), text, release.phase);
    assert.equal(await page.textContent("#release-active"), release.active ? "Набор " + release.active : "Набор не установлен");
    assert.equal(await page.textContent("#release-button"), label, release.phase);
    assert.equal(await page.isEnabled("#release-button"), usable, release.phase);
    assert.equal(await page.isVisible("#release-progress"), release.phase === "downloading");
    if (usable) {
      await page.click("#release-button");
      asked++;
    }
  }
  assert.deepEqual(await posted(), Array(asked).fill("rules"));
  await push(state({ release: notices[2][0] }));
  assert.equal(await page.$eval("#release-progress", (p) => p.value), 37);
});

test("while a command runs nothing can be sent", async () => {
  const { page, push } = editor;
  await push(state({ rows: sample, release: notices[0][0] }));
  await page.fill(field(0, "value"), "example.org");
  assert.equal(await page.isEnabled("#save"), true);
  await push(state({ rows: sample, release: notices[0][0], busy: true }));
  for (const control of ["#save", "#back", "#release-button"]) assert.equal(await page.isDisabled(control), true, control);
  assert.equal(await page.textContent("#status"), "Подождите, идёт команда…");
  await push(state({ rows: sample, release: notices[0][0] }));
  assert.equal(await page.isEnabled("#save"), true);
});

test("the back button asks to leave", async () => {
  const { page, push, posted } = editor;
  await push(state());
  await page.click("#back");
  assert.deepEqual(await posted(), ["back"]);
});

test("shows the problem text, the kill switch and the mode notes, and the gateway accent", async () => {
  const { page, push } = editor;
  await push(state({ error: "Не удалось проверить правила Velmor. Проверьте набор и условия.", protection: "Интернет заблокирован", proxy: true }));
  assert.equal(await page.textContent("#problem"), "Не удалось проверить правила Velmor. Проверьте набор и условия.");
  assert.equal(await page.textContent("#protection"), "Kill Switch: Интернет заблокирован");
  assert.equal(await page.textContent("#mode"), "Режим «Только прокси»: правила действуют для трафика через прокси.");
  const accent = () => page.$eval("#save", (b) => getComputedStyle(b).color);
  assert.equal(await accent(), "rgb(5, 115, 102)");

  await push(state({ home: true }));
  for (const hidden of ["#problem", "#protection"]) assert.equal(await page.isHidden(hidden), true, hidden);
  assert.equal(await page.textContent("#mode"), "Подключение ведёт Velmor Gateway.");
  assert.equal(await accent(), "rgb(158, 87, 20)");
});

test("edits not yet sent survive a push; the saved list coming back makes the page clean", async () => {
  const { page, push } = editor;
  await push(state({ rows: sample }));
  await page.fill(field(0, "value"), "example.org");
  const other = [{ type: "domain", value: "other.example", action: "block" }];
  await push(state({ rows: other }));
  assert.equal((await rows(page))[0].value, "example.org");
  assert.equal(await page.isVisible("#revert"), true);

  const edited = [{ ...sample[0], value: "example.org" }, ...sample.slice(1)];
  await push(state({ rows: edited }));
  assert.equal(await page.isHidden("#revert"), true);
  assert.equal(await page.textContent("#status"), "");
  await push(state({ rows: other }));
  assert.deepEqual((await rows(page)).map((r) => r.value), ["other.example"]);

  await page.fill(field(0, "value"), "changed.example");
  await page.click("#revert");
  assert.deepEqual((await rows(page)).map((r) => r.value), ["other.example"]);
});

test("a push while typing keeps the focus in the field", async () => {
  const { page, push } = editor;
  await push(state({ rows: sample }));
  await page.focus(field(0, "value"));
  await push(state({ rows: sample, busy: true }));
  await push(state({ rows: sample.slice(0, 2), busy: false }));
  assert.equal(await page.evaluate(() => document.activeElement.dataset.field + document.activeElement.closest(".rule").dataset.index), "value0");
});

const hostile = '<img src="x" onerror="window.__pwned=1"><b>жирный</b>';

test("markup in a value, a reason, a problem or the kill switch text stays text", async () => {
  const { page, push } = editor;
  await push(state({
    rows: [{ type: "domain", value: hostile, action: "vpn" }, { type: "set", value: hostile, action: "vpn" }],
    error: hostile,
    protection: hostile,
    release: { phase: "failed", reason: hostile, active: hostile, percent: 0 },
  }));
  const shown = await rows(page);
  assert.equal(shown[0].value, hostile);
  assert.equal(shown[1].value, hostile);
  assert.equal(await page.textContent("#problem"), hostile);
  assert.equal(await page.textContent("#protection"), "Kill Switch: " + hostile);
  assert.equal(await page.textContent("#release-text"), hostile);
  assert.equal(await page.textContent("#release-active"), "Набор " + hostile);
  assert.equal(await page.$$eval("img, b", (found) => found.length), 0);
  await page.waitForTimeout(50);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});
