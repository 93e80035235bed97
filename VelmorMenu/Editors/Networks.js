// The local-networks page. The application pushes its state through window.renderNetworks(state);
// the page edits a copy of the networks and posts the whole list, or "back".
"use strict";

(() => {
  const E = window.VelmorEditor;
  const el = E.el;

  const maxName = 40;
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 as [base, bits].
  const privateRanges = [[0x0a000000, 8], [0xac100000, 12], [0xc0a80000, 16]];

  let saved = [];
  let draft = [];
  // Rows added on the page that nothing has been typed into yet.
  const fresh = new Set();
  let servers = []; // [{name, id}] of the current subscription, in its order
  let selected = "";
  let mode = "off";
  let bypass = [];
  let busy = false;
  let rendered = false;

  const $ = (id) => document.getElementById(id);
  const rowsBox = $("rows");

  // --- checks, mirroring the core's; the application checks again before it saves ---

  function mask(bits) {
    return bits === 0 ? 0 : (0xffffffff << (32 - bits)) >>> 0;
  }

  function quad(base) {
    return [24, 16, 8, 0].map((shift) => (base >>> shift) & 255).join(".");
  }

  // [base, bits] of a canonical dotted-quad/length text, else a problem text.
  function prefix(text) {
    const pieces = text.split("/");
    const bytes = pieces.length === 2 ? E.ipv4Bytes(pieces[0]) : null;
    if (!bytes || !/^[0-9]+$/.test(pieces[1]) || Number(pieces[1]) > 32) return "Формат: 192.168.50.0/24";
    const bits = Number(pieces[1]);
    const base = bytes.reduce((sum, b) => sum * 256 + b, 0);
    const network = (base & mask(bits)) >>> 0;
    if (network !== base) return "Адрес сети: " + quad(network) + "/" + bits;
    if (quad(base) + "/" + bits !== text) return "Формат: 192.168.50.0/24";
    if (!privateRanges.some((range) => contains(range, [base, bits]))) return "Только частные сети: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16";
    return [base, bits];
  }

  function contains([base, bits], [otherBase, otherBits]) {
    return bits <= otherBits && ((otherBase & mask(bits)) >>> 0) === base;
  }

  function nameProblem(name) {
    if (name.trim() === "") return "Введите название";
    if (E.characterCount(name) > maxName) return "Не длиннее 40 символов";
    if (E.hasControlOrFormat(name)) return "Недопустимые символы";
    return "";
  }

  function known(id) {
    return servers.some((s) => s.id === id);
  }

  function problems(networks) {
    const accepted = [];
    return networks.map((network) => {
      const parsed = prefix(network.cidr);
      if (typeof parsed === "string") return network.cidr === "" ? "Введите адрес сети" : parsed;
      const earlier = accepted.find((p) => contains(p.range, parsed) || contains(parsed, p.range));
      if (earlier) return "Пересекается с сетью «" + earlier.name + "»";
      accepted.push({range: parsed, name: network.name});
      const name = nameProblem(network.name);
      if (name) return name;
      if (network.servers.length === 0) return "Отметьте хотя бы один сервер";
      if (new Set(network.servers).size !== network.servers.length) return "Сервер отмечен дважды";
      if (!network.servers.every((id) => /^[a-f0-9]{24}$/.test(id))) return "Неверный сервер";
      // A network naming a server gone from the subscription may stay as saved, but not change.
      if (!network.servers.every(known) && !saved.some((s) => E.equalJson(s, network))) return "Снимите серверы, которых нет в подписке";
      return "";
    });
  }

  // The networks that go through the tunnel for the running server, as the service reports them.
  function routeNote(network) {
    if (mode === "off" || selected === "" || !network.enabled || !network.servers.includes(selected)) return null;
    if (!saved.some((s) => E.equalJson(s, network))) return null;
    return bypass.includes(network.cidr) ? ["Сейчас мимо туннеля", "warning"] : ["Через туннель", "routed"];
  }

  // --- rows ---

  function serverChoice(network, index, id, name) {
    const box = el("input", {type: "checkbox", "data-server": id});
    box.checked = network.servers.includes(id);
    box.addEventListener("change", () => {
      const chosen = new Set(draft[index].servers);
      if (box.checked) chosen.add(id);
      else chosen.delete(id);
      // The subscription's order, then ids it no longer has, as they were.
      const order = servers.map((s) => s.id).concat(draft[index].servers.filter((s) => !known(s)));
      draft[index].servers = order.filter((s, i) => chosen.has(s) && order.indexOf(s) === i);
      refresh();
    });
    const label = el("label", {class: "server" + (known(id) ? "" : " missing"), title: name},
      box, el("span", {class: "grow"}, name));
    if (id === selected && mode !== "off") label.append(el("span", {class: "note"}, "подключён"));
    return label;
  }

  function row(network, index) {
    const name = el("input", {type: "text", class: "grow", "data-field": "name", "aria-label": "Название", placeholder: "Домашняя сеть", autocomplete: "off"});
    name.value = network.name;
    name.addEventListener("input", () => {
      fresh.delete(draft[index]);
      draft[index].name = name.value;
      refresh();
    });
    const enabled = el("input", {type: "checkbox", class: "switch", "data-field": "enabled", title: "Включена", "aria-label": "Включена"});
    enabled.checked = network.enabled;
    enabled.addEventListener("change", () => {
      draft[index].enabled = enabled.checked;
      refresh();
    });
    const cidr = el("input", {type: "text", class: "grow value", "data-field": "cidr", "aria-label": "Адрес сети", placeholder: "192.168.50.0/24", spellcheck: "false", autocomplete: "off"});
    cidr.value = network.cidr;
    cidr.addEventListener("input", () => {
      fresh.delete(draft[index]);
      draft[index].cidr = cidr.value;
      refresh();
    });
    const remove = el("button", {type: "button", class: "icon", "data-field": "remove", title: "Удалить", "aria-label": "Удалить"}, E.icon("remove"));
    remove.addEventListener("click", () => {
      draft.splice(index, 1);
      build("remove", Math.min(index, draft.length - 1));
    });
    const choices = servers.map((s) => serverChoice(network, index, s.id, s.name));
    for (const id of network.servers) if (!known(id)) choices.push(serverChoice(network, index, id, "Сервер не найден"));
    return el("div", {class: "card network", "data-index": index},
      el("div", {class: "line"}, name, enabled),
      el("div", {class: "line"}, cidr, remove),
      el("div", {class: "servers"}, ...(choices.length ? choices : [el("div", {class: "note"}, "В подписке нет серверов")])),
      el("div", {class: "route note", hidden: true}),
      el("div", {class: "message", role: "status"}));
  }

  function build(focusField, focusIndex) {
    rowsBox.replaceChildren(...(draft.length ? draft.map(row) : [el("div", {class: "empty"}, "Сетей пока нет")]));
    refresh();
    if (focusField === undefined) return;
    const card = rowsBox.querySelector(`[data-index="${focusIndex}"]`);
    const target = card && card.querySelector(`[data-field="${focusField}"]`);
    (target || $("add")).focus();
  }

  function refresh() {
    const found = problems(draft);
    rowsBox.querySelectorAll(".network").forEach((card) => {
      const index = Number(card.dataset.index);
      // A row just added is not marked before anything is typed into it.
      const problem = fresh.has(draft[index]) ? "" : found[index] || "";
      card.classList.toggle("invalid", problem !== "");
      card.querySelector(".message").textContent = problem;
      const network = draft[index];
      const cidrProblem = problem !== "" && (typeof prefix(network.cidr) === "string" || problem.startsWith("Пересекается"));
      card.querySelector('[data-field="cidr"]').setAttribute("aria-invalid", cidrProblem ? "true" : "false");
      card.querySelector('[data-field="name"]').setAttribute("aria-invalid", problem !== "" && !cidrProblem && nameProblem(network.name) ? "true" : "false");
      const note = card.querySelector(".route");
      const route = routeNote(network);
      note.hidden = route === null;
      note.textContent = route ? route[0] : "";
      note.dataset.kind = route ? route[1] : "";
    });
    const dirty = !E.equalJson(draft, saved);
    const invalid = found.some((p) => p !== "");
    const marked = found.some((p, i) => p !== "" && !fresh.has(draft[i]));
    const fits = E.bodyFits(draft);
    $("save").disabled = busy || !dirty || invalid || !fits;
    $("revert").hidden = !dirty;
    $("back").disabled = busy;
    let status = "";
    if (busy) status = "Подождите, идёт команда…";
    else if (marked) status = "Исправьте отмеченные сети";
    else if (!fits) status = "Список слишком большой";
    else if (dirty) status = "Изменения не сохранены";
    $("status").textContent = status;
  }

  // --- the application's pushes ---

  function networkFrom(value) {
    const text = (v) => (typeof v === "string" ? v : "");
    return {
      name: text(value.name),
      cidr: text(value.cidr),
      enabled: value.enabled === true,
      servers: Array.isArray(value.servers) ? value.servers.filter((s) => typeof s === "string") : [],
    };
  }

  window.renderNetworks = (state) => {
    state = state && typeof state === "object" ? state : {};
    const rows = Array.isArray(state.rows) ? state.rows.filter((r) => r && typeof r === "object").map(networkFrom) : [];
    const list = Array.isArray(state.servers) ? state.servers.filter((s) => s && typeof s === "object") : [];
    const nextServers = list.map((s) => ({name: typeof s.name === "string" ? s.name : "", id: typeof s.id === "string" ? s.id : ""}));
    const nextSelected = typeof state.selected === "string" ? state.selected : "";
    const nextMode = ["vpn", "proxy", "gateway"].includes(state.mode) ? state.mode : "off";
    const layoutChanged = !E.equalJson([nextServers, nextSelected, nextMode], [servers, selected, mode]);
    servers = nextServers;
    selected = nextSelected;
    mode = nextMode;
    bypass = Array.isArray(state.bypass) ? state.bypass.filter((c) => typeof c === "string") : [];
    busy = state.busy === true;
    E.setGateway(mode === "gateway");

    const problem = $("problem");
    const text = typeof state.error === "string" ? state.error : "";
    if (text !== "" && text !== problem.textContent) problem.scrollIntoView({block: "nearest"});
    problem.textContent = text;
    problem.hidden = text === "";
    const note = $("mode");
    note.textContent = mode === "gateway" ? "Подключение ведёт Velmor Gateway." : "";
    note.hidden = note.textContent === "";

    // Edits not yet sent stay; a clean page follows the application's list.
    const clean = E.equalJson(draft, saved);
    saved = rows;
    const follow = !rendered || (clean && !E.equalJson(draft, rows));
    if (follow) draft = E.clone(rows);
    if (follow || layoutChanged) {
      // Rebuilding keeps the focused control focused.
      const focused = document.activeElement;
      const card = focused && focused.closest && focused.closest(".network");
      build(card ? focused.dataset.field : undefined, card ? Number(card.dataset.index) : undefined);
    } else {
      refresh();
    }
    rendered = true;
  };

  // --- controls ---

  $("back").prepend(E.icon("back"));
  $("back").addEventListener("click", () => E.post("back"));
  $("add").addEventListener("click", () => {
    const added = {name: "", cidr: "", enabled: true, servers: known(selected) ? [selected] : []};
    draft.push(added);
    fresh.add(added);
    build("name", draft.length - 1);
    rowsBox.lastChild.scrollIntoView({block: "nearest"});
  });
  $("revert").addEventListener("click", () => {
    draft = E.clone(saved);
    build();
  });
  $("save").addEventListener("click", () => {
    E.post(draft.map((n) => ({name: n.name, cidr: n.cidr, enabled: n.enabled, servers: n.servers.slice()})));
  });

  build();
})();
