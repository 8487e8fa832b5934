// Runs in the page's world, in the top frame only: the page's `window.ipc.postMessage`,
// which hands the text to the shell's world.
(() => {
  if (window.ipc) return;
  const target = window;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const post = (text) => {
    dispatch.call(target, new Custom("vantel-ipc", { detail: String(text) }));
  };
  Object.defineProperty(window, "ipc", { value: Object.freeze({ postMessage: post }) });
})();
