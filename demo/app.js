// @ts-check
/// <reference path="../types/vantel-desktop.d.ts" />
// The demo web app: every member of window.vantelDesktop behind a button, every event in
// a list. scripts/typecheck checks this file against the declarations with tsc --strict.

/**
 * @param {string} id
 * @returns {HTMLElement}
 */
const byId = (id) => {
  const element = document.getElementById(id);
  if (!element) throw new Error("the page has no #" + id);
  return element;
};

/**
 * @param {"answers" | "events"} list
 * @param {string} text
 */
const log = (list, text) => {
  const li = document.createElement("li");
  li.textContent = new Date().toLocaleTimeString() + "  " + text;
  byId(list).prepend(li);
};

// Strings (permission answers, relay results) are shown as the text the page got.
/** @param {unknown} value */
const show = (value) => (typeof value === "string" ? value : JSON.stringify(value));

/**
 * @param {string} container
 * @param {string} label
 * @param {() => void} onClick
 */
const addButton = (container, label, onClick) => {
  const b = document.createElement("button");
  b.className = "action";
  b.textContent = label;
  b.onclick = onClick;
  byId(container).append(b);
};

/**
 * The bridge's base64 replies as text; bytes that are not UTF-8 show as U+FFFD.
 * @param {VantelRelayResult} result
 */
const relayText = (result) => {
  const decoder = new TextDecoder();
  const replies = result.replies.map((r) => decoder.decode(Uint8Array.from(atob(r), (c) => c.charCodeAt(0))));
  return `error ${show(result.error)}` + replies.map((r, i) => `\n  reply ${i + 1}: ${r.trimEnd()}`).join("");
};

/** @param {VantelDesktop} d */
const start = (d) => {
  byId("strip").style.height = d.frame.bar + "px";
  byId("info").textContent = `platform ${d.platform}, version ${d.version}, frame ${JSON.stringify(d.frame)}`;

  // The window buttons, where the desktop's layout puts them.
  /** @type {Record<VantelFrameButton, string>} */
  const glyph = { minimize: "\u2013", maximize: "\u25a1", close: "\u2715" };
  /** @type {Record<VantelFrameButton, VantelWindowAction>} */
  const action = { minimize: "minimize", maximize: "toggle_maximize", close: "close_window" };
  for (const side of /** @type {const} */ (["left", "right"]))
    for (const name of d.frame[side]) {
      const b = document.createElement("button");
      b.textContent = glyph[name];
      b.title = name;
      b.className = name;
      b.onclick = () => d.windowAction(action[name]);
      byId(side).append(b);
    }

  /** @type {[string, () => Promise<unknown>][]} */
  const requests = [
    ["windowState", () => d.windowState()],
    ["updateState", () => d.updateState()],
    ["permission", () => d.permission()],
    ["requestPermission", () => d.requestPermission()],
    ["relayProbe", () => d.relayProbe()],
  ];
  for (const [name, ask] of requests)
    addButton("requests", `${name}()`, async () => {
      log("answers", `${name}() …`);
      log("answers", `${name}() → ${show(await ask())}`);
    });

  byId("relay").onclick = async () => {
    const job = /** @type {HTMLTextAreaElement} */ (byId("job")).value;
    log("answers", "relay(job) …");
    const text = await d.relay(job);
    log("answers", "relay(job) → " + text);
    log("answers", relayText(/** @type {VantelRelayResult} */ (JSON.parse(text))));
  };

  byId("notify").onclick = () => {
    d.notify({ title: "Demo", body: "Hello from the page", bot: "demo-bot" });
    log("answers", "notify sent");
  };
  byId("state").onclick = () => {
    d.state({
      bots: [{ id: "demo-bot", name: "Demo bot", color: "#3a7bd5", unread: true, running: false }],
      badge: 1,
      notifications: true,
      tray: true,
      show_badge: true,
    });
    log("answers", "state sent");
  };
  byId("update").onclick = () => {
    d.update();
    log("answers", "update sent");
  };

  /** @type {VantelWindowAction[]} */
  const actions = ["minimize", "toggle_maximize", "close_window"];
  for (const a of actions)
    addButton("window-actions", `windowAction("${a}")`, () => {
      d.windowAction(a);
      log("answers", `windowAction(${a}) sent`);
    });

  const events = /** @type {const} */ ([
    "vantel:open-bot",
    "vantel:open-settings",
    "vantel:notifications",
    "vantel:tick",
    "vantel:update",
    "vantel:window",
  ]);
  for (const name of events) window.addEventListener(name, (e) => log("events", `${name} ${show(e.detail)}`));
  window.addEventListener("vantel:update", (e) => {
    if (e.detail.state === "failed") log("events", `the update to ${e.detail.version} failed; update() tries again`);
  });
};

const bridge = window.vantelDesktop;
if (bridge) start(bridge);
