// Runs in the page's world, in the top frame only: the page's `window.ipc.postMessage`,
// which hands the text to the shell's world, and the two calls the shell's replies and
// events are written as (page_text.h): each takes one array, so that the engine reads
// the shell's script as JSON instead of compiling it.
(() => {
  if (window.ipc) return;
  const target = window;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const post = (text) => {
    dispatch.call(target, new Custom("vantel-ipc", { detail: String(text) }));
  };
  // As the shell's scripts once said it: the page's current bridge and event classes.
  const reply = (message) => window.vantelDesktop?.reply(message[0], message[1]);
  const event = (message) => window.dispatchEvent(new CustomEvent(message[0], { detail: message[1] }));
  Object.defineProperty(window, "ipc", { value: Object.freeze({ postMessage: post, reply, event }) });
})();
