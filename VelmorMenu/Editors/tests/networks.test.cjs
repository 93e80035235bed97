"use strict";

const { test, before, after, beforeEach, afterEach } = require("node:test");
const assert = require("node:assert/strict");
const { launch, open } = require("./harness.cjs");

let browser;
let editor;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });
beforeEach(async () => { editor = await open(browser, "Networks"); });
afterEach(async () => { await editor.close(); });

const amsterdam = "0123456789abcdef01234567";
const helsinki = "fedcba9876543210fedcba98";
const gone = "00000000000000000000abcd";
const servers = [{ name: "🇳🇱 Амстердам", id: amsterdam }, { name: "🇫🇮 Хельсинки", id: helsinki }];

function state(fields = {}) {
  return { rows: [], servers, selected: "", mode: "off", bypass: [], busy: false, error: "", ...fields };
}

const home = { name: "Дом", cidr: "192.168.50.0/24", enabled: true, servers: [amsterdam] };
const lab = { name: "Лаборатория", cidr: "10.20.0.0/16", enabled: false, servers: [amsterdam, helsinki] };

function rows(page) {
  return page.evaluate(() => [...document.querySelectorAll(".network")].map((card) => ({
    name: card.querySelector('[data-field="name"]').value,
    cidr: card.querySelector('[data-field="cidr"]').value,
    enabled: card.querySelector('[data-field="enabled"]').checked,
    servers: [...card.querySelectorAll(".server")].map((s) => [s.querySelector("span").textContent, s.querySelector("input").checked]),
    route: card.querySelector(".route").hidden ? "" : card.querySelector(".route").textContent,
    invalid: card.classList.contains("invalid"),
    message: card.querySelector(".message").textContent,
  })));
}

const field = (index, name) => `.network[data-index="${index}"] [data-field="${name}"]`;
const server = (index, id) => `.network[data-index="${index}"] [data-server="${id}"]`;

test("shows each network with its name, address, switch and servers", async () => {
  const { page, push } = editor;
  await push(state({ rows: [home, lab] }));
  assert.deepEqual(await rows(page), [
    { name: "Дом", cidr: "192.168.50.0/24", enabled: true, servers: [["🇳🇱 Амстердам", true], ["🇫🇮 Хельсинки", false]], route: "", invalid: false, message: "" },
    { name: "Лаборатория", cidr: "10.20.0.0/16", enabled: false, servers: [["🇳🇱 Амстердам", true], ["🇫🇮 Хельсинки", true]], route: "", invalid: false, message: "" },
  ]);
  await push(state());
  assert.equal(await page.textContent(".empty"), "Сетей пока нет");
});

test("tells which networks of the running server go through the tunnel and which bypass it", async () => {
  const { page, push } = editor;
  const office = { name: "Офис", cidr: "172.16.4.0/22", enabled: true, servers: [amsterdam] };
  await push(state({ rows: [home, lab, office], selected: amsterdam, mode: "vpn", bypass: ["172.16.4.0/22"] }));
  assert.deepEqual((await rows(page)).map((r) => r.route), ["Через туннель", "", "Сейчас мимо туннеля"]);
  assert.equal(await page.textContent(`.network[data-index="0"] .server .note`), "подключён");
  await push(state({ rows: [home, lab, office], selected: amsterdam, mode: "off" }));
  assert.deepEqual((await rows(page)).map((r) => r.route), ["", "", ""]);
});

test("edits, adds and removes, then posts the whole list", async () => {
  const { page, push, posted } = editor;
  await push(state({ rows: [home, lab], selected: helsinki, mode: "vpn" }));
  await page.fill(field(0, "name"), "Дача");
  await page.click(field(1, "enabled"));
  await page.click(server(1, amsterdam));
  await page.click("#add");
  assert.equal(await page.isChecked(server(2, helsinki)), true, "a new network starts with the running server");
  await page.fill(field(2, "name"), "Камеры");
  await page.fill(field(2, "cidr"), "192.168.77.0/24");
  await page.click(server(2, amsterdam));
  await page.click(field(0, "remove"));
  await page.click("#save");
  assert.deepEqual(await posted(), [[
    { name: "Лаборатория", cidr: "10.20.0.0/16", enabled: true, servers: [helsinki] },
    { name: "Камеры", cidr: "192.168.77.0/24", enabled: true, servers: [amsterdam, helsinki] },
  ]]);
});

test("removing every network posts an empty list", async () => {
  const { page, push, posted } = editor;
  await push(state({ rows: [home] }));
  await page.click(field(0, "remove"));
  await page.click("#save");
  assert.deepEqual(await posted(), [[]]);
});

// One network each; the message names what the core would refuse, "" = accepted.
const networks = [
  [{ cidr: "192.168.1.0/24" }, ""],
  [{ cidr: "192.168.1.1/24" }, "Адрес сети: 192.168.1.0/24"],
  [{ cidr: "192.168.001.0/24" }, "Формат: 192.168.50.0/24"],
  [{ cidr: "192.168.1.0" }, "Формат: 192.168.50.0/24"],
  [{ cidr: "192.168.1.0/33" }, "Формат: 192.168.50.0/24"],
  [{ cidr: "192.168.1.0/024" }, "Формат: 192.168.50.0/24"],
  [{ cidr: "100.64.0.0/10" }, "Только частные сети: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16"],
  [{ cidr: "10.0.0.0/7" }, "Только частные сети: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16"],
  [{ cidr: "8.0.0.0/7" }, "Только частные сети: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16"],
  [{ cidr: "172.32.0.0/16" }, "Только частные сети: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16"],
  [{ cidr: "10.0.0.0/8" }, ""],
  [{ cidr: "" }, "Введите адрес сети"],
  [{ name: "д".repeat(40) }, ""],
  [{ name: "д".repeat(41) }, "Не длиннее 40 символов"],
  [{ name: "🇷🇺".repeat(40) }, ""],
  [{ name: "   " }, "Введите название"],
  [{ name: "" }, "Введите название"],
  [{ name: "a\tb" }, "Недопустимые символы"],
  [{ name: "a\nb" }, "Недопустимые символы"],
  [{ name: "a\u200eb" }, "Недопустимые символы"],
  [{ servers: [] }, "Отметьте хотя бы один сервер"],
  [{ servers: [amsterdam, amsterdam] }, "Сервер отмечен дважды"],
  [{ servers: [amsterdam.toUpperCase()] }, "Неверный сервер"],
  [{ servers: [amsterdam.slice(1)] }, "Неверный сервер"],
];

test("marks each network the core would refuse, with what is wrong", async () => {
  const { page, push } = editor;
  for (const [change, message] of networks) {
    await push(state({ rows: [{ ...home, ...change }] }));
    const [shown] = await rows(page);
    assert.equal(shown.message, message, JSON.stringify(change));
    assert.equal(shown.invalid, message !== "");
  }
});

test("a network overlapping an earlier one is marked, neighbours are not", async () => {
  const { page, push } = editor;
  const net = (name, cidr) => ({ ...home, name, cidr });
  await push(state({ rows: [net("A", "10.0.0.0/8"), net("B", "10.1.0.0/16"), net("C", "192.168.50.0/24"), net("D", "192.168.50.0/24")] }));
  assert.deepEqual((await rows(page)).map((r) => r.message), ["", "Пересекается с сетью «A»", "", "Пересекается с сетью «C»"]);
  await push(state({ rows: [net("A", "10.0.0.0/16"), net("B", "10.1.0.0/16")] }));
  assert.deepEqual((await rows(page)).map((r) => r.message), ["", ""]);
});

test("a typed address is marked where it is and blocks saving until it is right", async () => {
  const { page, push, posted } = editor;
  await push(state({ rows: [home] }));
  await page.fill(field(0, "cidr"), "192.168.50.1/24");
  assert.equal(await page.getAttribute(field(0, "cidr"), "aria-invalid"), "true");
  assert.equal(await page.isDisabled("#save"), true);
  assert.equal(await page.textContent("#status"), "Исправьте отмеченные сети");
  await page.fill(field(0, "cidr"), "192.168.51.0/24");
  assert.equal(await page.getAttribute(field(0, "cidr"), "aria-invalid"), "false");
  await page.click("#save");
  assert.deepEqual(await posted(), [[{ ...home, cidr: "192.168.51.0/24" }]]);
});

test("a new row is not marked before anything is typed into it, and cannot be saved empty", async () => {
  const { page, push } = editor;
  await push(state({ rows: [home] }));
  await page.click("#add");
  let [, added] = await rows(page);
  assert.equal(added.invalid, false);
  assert.equal(added.message, "");
  for (const name of ["name", "cidr"]) assert.equal(await page.getAttribute(field(1, name), "aria-invalid"), "false");
  assert.equal(await page.isDisabled("#save"), true);
  assert.equal(await page.textContent("#status"), "Изменения не сохранены");

  await page.fill(field(1, "cidr"), "10.1");
  [, added] = await rows(page);
  assert.equal(added.invalid, true);
  assert.equal(await page.getAttribute(field(1, "cidr"), "aria-invalid"), "true");
  assert.equal(await page.textContent("#status"), "Исправьте отмеченные сети");
});

test("a network naming a server gone from the subscription may stay as it is, but not change", async () => {
  const { page, push, posted } = editor;
  const old = { name: "Старая", cidr: "10.9.0.0/16", enabled: true, servers: [gone, amsterdam] };
  await push(state({ rows: [home, old] }));
  let [, shown] = await rows(page);
  assert.deepEqual(shown.servers, [["🇳🇱 Амстердам", true], ["🇫🇮 Хельсинки", false], ["Сервер не найден", true]]);
  assert.equal(shown.invalid, false);

  // Another network may still be edited and the old one sent along unchanged.
  await page.fill(field(0, "name"), "Дом 2");
  assert.equal(await page.isEnabled("#save"), true);
  await page.fill(field(1, "name"), "Старая сеть");
  [, shown] = await rows(page);
  assert.equal(shown.message, "Снимите серверы, которых нет в подписке");
  assert.equal(await page.isDisabled("#save"), true);
  await page.click(server(1, gone));
  await page.click("#save");
  assert.deepEqual(await posted(), [[{ ...home, name: "Дом 2" }, { ...old, name: "Старая сеть", servers: [amsterdam] }]]);
});

test("a new server list redraws the choices and keeps the edit and the focus", async () => {
  const { page, push } = editor;
  await push(state({ rows: [home] }));
  await page.fill(field(0, "name"), "Дача");
  const third = { name: "🇩🇪 Франкфурт", id: "abcdefabcdefabcdefabcdef" };
  await push(state({ rows: [home], servers: [...servers, third] }));
  const [shown] = await rows(page);
  assert.equal(shown.name, "Дача");
  assert.deepEqual(shown.servers.map(([name]) => name), ["🇳🇱 Амстердам", "🇫🇮 Хельсинки", "🇩🇪 Франкфурт"]);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.field), "name");
});

test("a list whose JSON is over the application's limit cannot be saved", async () => {
  const { page, push } = editor;
  const many = Array.from({ length: 1024 }, (_, i) => ({ name: "Сеть " + i, cidr: `10.${i >> 8}.${i & 255}.0/24`, enabled: true, servers: [amsterdam, helsinki] }));
  assert.ok(JSON.stringify(many).length > 98304);
  await push(state({ rows: many }));
  await page.fill(field(0, "name"), "Первая");
  assert.equal(await page.isDisabled("#save"), true);
  assert.equal(await page.textContent("#status"), "Список слишком большой");
});

test("while a command runs nothing can be sent; back asks to leave", async () => {
  const { page, push, posted } = editor;
  await push(state({ rows: [home] }));
  await page.fill(field(0, "name"), "Дача");
  await push(state({ rows: [home], busy: true }));
  assert.equal(await page.isDisabled("#save"), true);
  assert.equal(await page.isDisabled("#back"), true);
  assert.equal(await page.textContent("#status"), "Подождите, идёт команда…");
  await push(state({ rows: [home] }));
  assert.equal((await rows(page))[0].name, "Дача", "the edit survived the pushes");
  await page.click("#back");
  assert.deepEqual(await posted(), ["back"]);
});

test("shows the problem text, and the gateway note and accent", async () => {
  const { page, push } = editor;
  await push(state({ error: "Проверьте адреса локальных сетей и выбранные серверы." }));
  assert.equal(await page.textContent("#problem"), "Проверьте адреса локальных сетей и выбранные серверы.");
  await push(state({ mode: "gateway" }));
  assert.equal(await page.isHidden("#problem"), true);
  assert.equal(await page.textContent("#mode"), "Подключение ведёт Velmor Gateway.");
  assert.equal(await page.$eval("#save", (b) => getComputedStyle(b).color), "rgb(158, 87, 20)");
});

const hostile = '<img src="x" onerror="window.__pwned=1"><b>жирный</b>';

test("markup in a server name, a network name or a problem stays text", async () => {
  const { page, push } = editor;
  await push(state({
    rows: [{ ...home, name: hostile, servers: [amsterdam] }],
    servers: [{ name: hostile, id: amsterdam }, { name: '"><script>window.__pwned=2</script>', id: helsinki }],
    error: hostile,
  }));
  const [shown] = await rows(page);
  assert.equal(shown.name, hostile);
  assert.deepEqual(shown.servers, [[hostile, true], ['"><script>window.__pwned=2</script>', false]]);
  assert.equal(await page.getAttribute(`.network .server[title]`, "title"), hostile);
  assert.equal(await page.textContent("#problem"), hostile);
  assert.equal(await page.$$eval("img, b, .network script", (found) => found.length), 0);
  await page.waitForTimeout(50);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});
