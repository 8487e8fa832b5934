// Loaded into the demo app by test_drawing: makes the page's look depend on nothing but
// the drawing (fixed times and list contents), then runs CSS transitions on a swatch and
// reports when the page shows either their exact middle (paused there) or their end.
const phase = new URLSearchParams(location.search).get("phase");
Date.prototype.toLocaleTimeString = () => "12:34:56";
// The shell's events come whenever the desktop sends them (focus, for one): the demo's
// own listeners on the window never hear them here.
for (const name of ["vantel:window", "vantel:update", "vantel:tick", "vantel:notifications"])
  addEventListener(name, (event) => event.stopImmediatePropagation(), true);

const style = document.createElement("style");
style.textContent = `
  #swatch { position: fixed; left: 380px; top: 420px; width: 160px; height: 90px; border-radius: 4px;
            background: #3a7bd5; opacity: 1; box-shadow: 0 0 0 rgba(0,0,0,0);
            transition: transform 1s linear, background-color 1s linear, opacity 1s linear,
                        border-radius 1s linear, box-shadow 1s linear; }
  #swatch.moved { transform: translateX(240px) rotate(12deg) scale(1.3); background: #c42b1c; opacity: .55;
                  border-radius: 40px; box-shadow: 0 8px 24px rgba(0,0,0,.45); }
`;
document.head.append(style);

const frames = (n) => new Promise((resolve) => {
  const step = () => (n-- <= 0 ? resolve() : requestAnimationFrame(step));
  requestAnimationFrame(step);
});

addEventListener("load", async () => {
  // Fixed lines in both lists, so that both runs show the same text.
  for (const id of ["answers", "events"]) {
    const list = document.getElementById(id);
    list.replaceChildren();
    for (let i = 0; i < 6; i++) {
      const li = document.createElement("li");
      li.textContent = `12:34:56  ${id} line ${i + 1}: {"focused":true,"maximized":false}`;
      list.append(li);
    }
  }
  const swatch = document.createElement("div");
  swatch.id = "swatch";
  document.body.append(swatch);
  await frames(2);
  swatch.classList.add("moved");
  const running = swatch.getAnimations();
  if (phase === "middle") {
    for (const a of running) {
      a.pause();
      a.currentTime = 500;
    }
  } else {
    await Promise.all(running.map((a) => a.finished));
  }
  await frames(3);
  report("drawn", { phase, transitions: running.length, bridge: !!window.vantelDesktop });
});
