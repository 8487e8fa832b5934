// Runs in the shell's own script world, in the top frame only. Only this world can
// reach the native message handler; the page's bridge reaches it through a DOM event
// on the top window, which frames of other origins cannot dispatch.
(() => {
  const handler = window.webkit.messageHandlers.ipc;
  window.addEventListener("vantel-ipc", (event) => {
    if (typeof event.detail === "string") handler.postMessage(event.detail);
  });
})();
