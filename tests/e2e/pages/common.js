// Test pages report what they saw to the app server, which hands it to the test.
window.report = (kind, data) =>
  fetch("@APP@/report", {
    method: "POST",
    mode: "no-cors",
    headers: { "Content-Type": "text/plain" },
    body: JSON.stringify({ kind, data: data === undefined ? null : data }),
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
