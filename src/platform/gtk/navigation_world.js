// Runs in the shell's own script world, in the top frame only. The web view asks the
// shell about every navigation before it starts, but does not say whether it is the top
// frame's or a frame's inside the page. This tells the shell, just before the web view
// asks, which ones are the top frame's own (the Navigation API's navigate event fires in
// the document being navigated: the top document's event never sees a frame's loads).
(() => {
  const handler = window.webkit.messageHandlers.navigation;
  const navigation = window.navigation;
  if (!handler || !navigation) return;
  const post = (text) => handler.postMessage(text);
  const later = setTimeout;
  // The event goes to the navigation object alone, where capturing listeners run first,
  // in the order they were added. This one is added at document start, before any script
  // of the page runs, so it hears every event whatever the page's own listeners do
  // (stopImmediatePropagation() included). The page's world has wrappers and prototypes
  // of its own: redefining `navigation` or hooking addEventListener there changes nothing
  // here, and this function cannot be named from there to be removed.
  navigation.addEventListener(
    "navigate",
    (event) => {
      if (event.destination.sameDocument) return;
      const url = event.destination.url;
      post("start " + url);
      // The page's own listeners run after this one and may call the navigation off; then
      // the web view never asks, and the report is taken back.
      later(() => {
        if (event.defaultPrevented) post("stop " + url);
      }, 0);
    },
    { capture: true },
  );
})();
