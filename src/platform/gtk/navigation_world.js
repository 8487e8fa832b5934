// Runs in the shell's own script world, in the top frame only. The web view asks the
// shell about every navigation before it starts, but does not say whether it is the top
// frame's or a frame's inside the page. This tells the shell, just before the web view
// asks, which ones are the top frame's own (the Navigation API's navigate event fires in
// the document being navigated: the top document's event never sees a frame's loads).
(() => {
  const handler = window.webkit.messageHandlers.navigation;
  const navigation = window.navigation;
  if (!handler || !navigation) return;
  navigation.addEventListener("navigate", (event) => {
    if (event.destination.sameDocument) return;
    const url = event.destination.url;
    handler.postMessage("start " + url);
    // The page's own listeners run after this one and may call the navigation off; then
    // the web view never asks, and the report is taken back.
    setTimeout(() => {
      if (event.defaultPrevented) handler.postMessage("stop " + url);
    }, 0);
  });
})();
