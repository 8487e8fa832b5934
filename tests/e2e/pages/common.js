// Test pages report what they saw to the app server, which hands it to the test.
window.report = (kind, data) =>
  fetch("@APP@/report", {
    method: "POST",
    mode: "no-cors",
    headers: { "Content-Type": "text/plain" },
    body: JSON.stringify({ kind, data: data === undefined ? null : data }),
  });
