// The page's bridge to the shell, injected at document start into the top frame.
// The native side fills in the platform, the version and the frame object.
(() => {
  if (window.vantelDesktop) return;
  let next = 0;
  const waiting = new Map();
  const stringify = JSON.stringify;
  const post = (message) => window.ipc.postMessage(stringify(message));
  // A request's text is written out directly: no object to spread and stringify on the
  // way of every request. `fields` is the JSON of any fields after the id.
  const ask = (type, fields = "") =>
    new Promise((resolve) => {
      next += 1;
      const id = next;
      waiting.set(id, resolve);
      window.ipc.postMessage('{"type":"' + type + '","id":' + id + fields + "}");
    });
  // What the relay answers a text that is not a job. A job that is no text at all (a
  // number, an object, a BigInt JSON cannot write) gets it at once: there is nothing to send.
  const NOT_A_JOB = '{"error":"job","replies":[]}';
  const relay = (job) => {
    if (typeof job !== "string") return Promise.resolve(NOT_A_JOB);
    return ask("relay", ',"job":' + stringify(job));
  };
  window.vantelDesktop = {
    platform: "__PLATFORM__",
    version: "__VERSION__",
    permission: () => ask("permission"),
    requestPermission: () => ask("request_permission"),
    notify: (note) => post({ ...note, type: "notify" }),
    state: (state) => post({ ...state, type: "state" }),
    updateState: () => ask("update_state"),
    update: () => post({ type: "update" }),
    frame: __FRAME__,
    windowAction: (type) => post({ type }),
    windowState: () => ask("window_state"),
    relayProbe: () => ask("relay_probe").then((value) => value === "true"),
    relay,
    reply: (id, value) => {
      const resolve = waiting.get(id);
      if (!resolve) return;
      waiting.delete(id);
      resolve(value);
    },
  };

  // The page's title strip: a press on an element inside [data-window-drag] that is
  // not a control moves the window; a double press is the title bar's double click.
  const CONTROL = "button, a, input, textarea, select, label, [role], [contenteditable], [data-no-drag]";
  window.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.closest("[data-window-drag]") || event.target.closest(CONTROL)) return;
    event.preventDefault();
    post({ type: event.detail === 2 ? "title_double_click" : "drag_window" });
  });

  // Without an application menu, the page itself offers the settings shortcut (Ctrl+Q is
  // the window's own: it quits even while the page does not run).
  if (window.vantelDesktop.platform === "linux") {
    window.addEventListener("keydown", (event) => {
      if (!event.ctrlKey || event.altKey || event.metaKey) return;
      if (event.key === ",") {
        event.preventDefault();
        window.dispatchEvent(new CustomEvent("vantel:open-settings", { detail: null }));
      }
    });
  }
})();
