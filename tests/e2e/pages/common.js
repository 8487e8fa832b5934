// Test pages report what they saw to the app server, which hands it to the test.
// Each report goes on its own request, and requests can overtake each other; the
// document's id and a running number let the server put them back in order.
const reportDocument = Math.random().toString(36).slice(2);
let reportNumber = 0;
window.report = (kind, data) =>
  fetch("@APP@/report", {
    method: "POST",
    mode: "no-cors",
    headers: { "Content-Type": "text/plain" },
    body: JSON.stringify({ kind, data: data === undefined ? null : data,
                           document: reportDocument, number: reportNumber++ }),
  });

// Runs, one after the other, the scripts the test hands to the app server.
window.startCommands = async () => {
  for (;;) {
    let script = "";
    try {
      script = await (await fetch("@APP@/command")).text();
    } catch (e) {
      await new Promise((r) => setTimeout(r, 200));
      continue;
    }
    if (!script) continue;
    try {
      await (0, eval)(script);
    } catch (e) {
      report("command_error", String(e));
    }
  }
};
