// The traffic-rules page. The application pushes its state through window.renderRules(state);
// the page edits a copy of the rules and posts the whole list, "rules" (check or download the
// rule release) or "back".
"use strict";

(() => {
  const E = window.VelmorEditor;
  const el = E.el;

  const kinds = [
    ["domain_suffix", "Домен и поддомены"],
    ["domain", "Только домен"],
    ["domain_keyword", "Слово в домене"],
    ["ip_cidr", "IP-адрес"],
    ["set", "Список"],
  ];
  const actions = [
    ["vpn", "Через VPN"],
    ["direct", "Напрямую"],
    ["block", "Блокировать"],
    ["skip", "Отключено"],
  ];
  // The lists a rule may name; the rule index says which of them the package in use has.
  const userLists = ["ads", "ru", "ru-ip", "external", "youtube", "ai", "google"];
  const listTitles = {
    ads: "Реклама",
    ru: "Российские сайты",
    "ru-ip": "Российские сети",
    external: "Зарубежные сервисы",
    youtube: "YouTube",
    ai: "ИИ-сервисы",
    google: "Google",
  };
  const maxRules = 200;
  const maxValueBytes = 253;

  let saved = []; // the list the application holds
  let draft = []; // what the page shows, edits not yet sent included
  let lists = userLists.slice();
  let busy = false;
  let notice = null;
  let rendered = false;

  const $ = (id) => document.getElementById(id);
  const rowsBox = $("rows");

  // --- checks, mirroring the core's; the application checks again before it saves ---

  function isLabel(label) {
    return label.length >= 1 && label.length <= 63 && /^[a-z0-9]([a-z0-9-]*[a-z0-9])?$/.test(label);
  }

  function valueProblem(rule) {
    const value = rule.value;
    if (value === "") return rule.type === "set" ? "Выберите список" : "Введите значение";
    if (E.utf8Length(value) > maxValueBytes) return "Не длиннее 253 байт";
    if (value.toLowerCase() !== value) return "Только строчные буквы";
    if (E.hasControlOrFormat(value)) return "Недопустимые символы";
    switch (rule.type) {
      case "set":
        return userLists.includes(value) ? "" : "Такого списка нет";
      case "domain":
      case "domain_suffix":
        if (E.isAddress(value)) return "Для адреса выберите тип «IP-адрес»";
        return value.split(".").every(isLabel) ? "" : "Латиница, цифры, дефис и точки между частями";
      case "domain_keyword":
        return /[\s\u0085/:?#@]/u.test(value) ? "Без пробелов и символов / : ? # @" : "";
      case "ip_cidr":
        return E.isAddress(value) ? "" : "Один IPv4- или IPv6-адрес без маски";
      default:
        return "Неизвестный тип";
    }
  }

  function problems(rules) {
    const seen = new Set();
    return rules.map((rule) => {
      if (!actions.some(([a]) => a === rule.action)) return "Неизвестное действие";
      const problem = valueProblem(rule);
      if (problem) return problem;
      const key = rule.type + ":" + rule.value;
      if (seen.has(key)) return "Такое правило уже есть";
      seen.add(key);
      return "";
    });
  }

  // --- rows ---

  function options(pairs, current) {
    const list = pairs.map(([value, title]) => el("option", {value}, title));
    if (!pairs.some(([value]) => value === current)) list.unshift(el("option", {value: current, hidden: true}, current));
    return list;
  }

  function valueControl(rule, index) {
    if (rule.type === "set") {
      const pairs = lists.map((name) => [name, listTitles[name] ? listTitles[name] + " · " + name : name]);
      const select = el("select", {class: "grow value", "data-field": "value", "aria-label": "Список"}, ...options(pairs, rule.value));
      if (rule.value === "") select.firstChild.textContent = "Выберите список";
      select.value = rule.value;
      select.addEventListener("change", () => {
        draft[index].value = select.value;
        refresh();
      });
      return select;
    }
    const input = el("input", {
      type: "text",
      class: "grow value",
      "data-field": "value",
      "aria-label": "Значение",
      spellcheck: "false",
      autocomplete: "off",
      placeholder: rule.type === "ip_cidr" ? "203.0.113.7" : rule.type === "domain_keyword" ? "tracker" : "example.com",
    });
    input.value = rule.value;
    input.addEventListener("input", () => {
      draft[index].value = input.value;
      refresh();
    });
    return input;
  }

  function row(rule, index) {
    const type = el("select", {class: "grow", "data-field": "type", "aria-label": "Тип"}, ...options(kinds, rule.type));
    type.value = rule.type;
    type.addEventListener("change", () => {
      const before = draft[index].type;
      draft[index].type = type.value;
      // A list name means nothing to the other kinds, and other values nothing to a list.
      if ((before === "set") !== (type.value === "set")) draft[index].value = "";
      build("type", index);
    });
    const action = el("select", {"data-field": "action", "aria-label": "Действие"}, ...options(actions, rule.action));
    action.value = rule.action;
    action.addEventListener("change", () => {
      draft[index].action = action.value;
      refresh();
    });
    const up = el("button", {type: "button", class: "icon", "data-field": "up", title: "Выше", "aria-label": "Выше", disabled: index === 0}, E.icon("up"));
    up.addEventListener("click", () => move(index, -1));
    const down = el("button", {type: "button", class: "icon", "data-field": "down", title: "Ниже", "aria-label": "Ниже", disabled: index === draft.length - 1}, E.icon("down"));
    down.addEventListener("click", () => move(index, 1));
    const remove = el("button", {type: "button", class: "icon", "data-field": "remove", title: "Удалить", "aria-label": "Удалить"}, E.icon("remove"));
    remove.addEventListener("click", () => {
      draft.splice(index, 1);
      build("remove", Math.min(index, draft.length - 1));
    });
    return el("div", {class: "card rule", "data-index": index},
      el("div", {class: "line"}, type, action),
      el("div", {class: "line"}, valueControl(rule, index), up, down, remove),
      el("div", {class: "message", role: "status"}));
  }

  function move(index, by) {
    const other = index + by;
    [draft[index], draft[other]] = [draft[other], draft[index]];
    build(by < 0 ? "up" : "down", other);
  }

  // Builds the rows from the draft; the control named by focusField in row focusIndex gets the focus back.
  function build(focusField, focusIndex) {
    rowsBox.replaceChildren(...(draft.length ? draft.map(row) : [el("div", {class: "empty"}, "Правил пока нет")]));
    refresh();
    if (focusField === undefined) return;
    const card = rowsBox.querySelector(`[data-index="${focusIndex}"]`);
    const target = card && (card.querySelector(`[data-field="${focusField}"]:not(:disabled)`) || card.querySelector('[data-field="value"]'));
    (target || $("add")).focus();
  }

  // Builds the rows again and keeps the focused control focused.
  function rebuild() {
    const focused = document.activeElement;
    const card = focused && focused.closest && focused.closest(".rule");
    build(card ? focused.dataset.field : undefined, card ? Number(card.dataset.index) : undefined);
  }

  // Marks, buttons and the status line, from the draft as it stands.
  function refresh() {
    const found = problems(draft);
    rowsBox.querySelectorAll(".rule").forEach((card) => {
      const problem = found[Number(card.dataset.index)] || "";
      card.classList.toggle("invalid", problem !== "");
      card.querySelector('[data-field="value"]').setAttribute("aria-invalid", problem ? "true" : "false");
      card.querySelector(".message").textContent = problem;
    });
    const dirty = !E.equalJson(draft, saved);
    const tooMany = draft.length > maxRules;
    const invalid = found.some((p) => p !== "");
    const fits = E.bodyFits(draft);
    $("save").disabled = busy || !dirty || tooMany || invalid || !fits;
    $("revert").hidden = !dirty;
    $("add").disabled = draft.length >= maxRules;
    $("back").disabled = busy;
    let status = "";
    if (busy) status = "Подождите, идёт команда…";
    else if (tooMany) status = "Не больше 200 правил";
    else if (invalid) status = "Исправьте отмеченные правила";
    else if (!fits) status = "Список слишком большой";
    else if (dirty) status = "Изменения не сохранены";
    $("status").textContent = status;
    renderNotice();
  }

  // --- rule release notice ---

  function renderNotice() {
    const n = notice && typeof notice === "object" ? notice : {phase: "offline"};
    const serial = Number.isInteger(n.available) ? " №" + n.available : "";
    const size = typeof n.megabytes === "string" ? " · " + n.megabytes + " МБ" : "";
    const reason = typeof n.reason === "string" && n.reason !== "" ? n.reason : "";
    const percent = Number.isInteger(n.percent) ? n.percent : 0;
    const phases = {
      idle: ["Доступен новый набор" + serial + size, "Скачать", true],
      checking: ["Проверяем обновления…", "Проверить", false],
      downloading: ["Загружаем набор" + serial + " · " + percent + "%", "Проверить", false],
      verifying: ["Проверяем и сохраняем набор" + serial + "…", "Проверить", false],
      failed: [reason || "Не удалось проверить обновления", "Повторить", true],
      prepared: ["Набор" + serial + " применится при следующем подключении", "Проверить", true],
      current: ["Новых наборов нет", "Проверить", true],
      offline: ["Обновления проверяются при подключении", "Проверить", false],
      unavailable: [reason || "Сервер правил закрыл доступ", "Повторить", true],
      gateway: ["Через Gateway обновления не проверяются", "Проверить", false],
    };
    const [text, label, usable] = phases[n.phase] || ["", "Проверить", false];
    $("release").dataset.phase = typeof n.phase === "string" ? n.phase : "";
    $("release-active").textContent = typeof n.active === "string" && n.active !== "" ? "Набор " + n.active : "Набор не установлен";
    $("release-text").textContent = text;
    const button = $("release-button");
    button.textContent = label;
    button.disabled = busy || !usable;
    const progress = $("release-progress");
    progress.hidden = n.phase !== "downloading";
    progress.value = percent;
  }

  // --- the rule index: base64 of the gzip-compressed JSON {"version", "lists": {name: entries}} ---

  async function indexLists(text) {
    const binary = atob(text);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("gzip"));
    const index = JSON.parse(await new Response(stream).text());
    const named = index && typeof index.lists === "object" && index.lists !== null ? Object.keys(index.lists) : [];
    return named.filter((name) => userLists.includes(name));
  }

  function takeIndex(text) {
    indexLists(text).then((names) => {
      if (names.length === 0) return;
      lists = names;
      rebuild();
    }).catch(() => {
      // An unreadable index leaves the known lists as the choices.
    });
  }

  // --- the application's pushes ---

  function ruleFrom(value) {
    const text = (v) => (typeof v === "string" ? v : "");
    return {type: text(value.type), value: text(value.value), action: text(value.action)};
  }

  window.renderRules = (state) => {
    state = state && typeof state === "object" ? state : {};
    const rows = Array.isArray(state.rows) ? state.rows.filter((r) => r && typeof r === "object").map(ruleFrom) : [];
    busy = state.busy === true;
    E.setGateway(state.home === true);

    const problem = $("problem");
    const text = typeof state.error === "string" ? state.error : "";
    if (text !== "" && text !== problem.textContent) problem.scrollIntoView({block: "nearest"});
    problem.textContent = text;
    problem.hidden = text === "";

    const mode = $("mode");
    mode.textContent = state.home === true ? "Подключение ведёт Velmor Gateway." : state.proxy === true ? "Режим «Только прокси»: правила действуют для трафика через прокси." : "";
    mode.hidden = mode.textContent === "";

    const protection = $("protection");
    protection.textContent = typeof state.protection === "string" ? "Kill Switch: " + state.protection : "";
    protection.hidden = protection.textContent === "";

    if ("release" in state) notice = state.release;
    if (typeof state.index === "string") takeIndex(state.index);

    // Edits not yet sent stay; a clean page follows the application's list.
    const clean = E.equalJson(draft, saved);
    saved = rows;
    if (!rendered || (clean && !E.equalJson(draft, rows))) {
      draft = E.clone(rows);
      rebuild();
    } else {
      refresh();
    }
    rendered = true;
  };

  // --- controls ---

  $("back").prepend(E.icon("back"));
  $("back").addEventListener("click", () => E.post("back"));
  $("release-button").addEventListener("click", () => E.post("rules"));
  $("add").addEventListener("click", () => {
    draft.push({type: "domain_suffix", value: "", action: "vpn"});
    build("value", draft.length - 1);
    rowsBox.lastChild.scrollIntoView({block: "nearest"});
  });
  $("revert").addEventListener("click", () => {
    draft = E.clone(saved);
    build();
  });
  $("save").addEventListener("click", () => {
    E.post(draft.map((r) => ({type: r.type, value: r.value, action: r.action})));
  });

  build();
})();
