// Types for the page side of the Vantel desktop shell: `window.vantelDesktop` and the
// `vantel:` events on `window`. docs/bridge.md tells the same in prose.
//
// This is a global declaration file (no imports, no exports). Add it to a project's
// "files" or "include", or name it from a script:
//   /// <reference path="vantel-desktop.d.ts" />
// The package installs it as share/vantel/vantel-desktop.d.ts.
//
// The same web app also runs in ordinary browsers, where there is no bridge: that is
// why `window.vantelDesktop` is optional and a page checks for it before use.

/** The desktop the shell was built for. */
type VantelPlatform = "linux" | "macos";

/** A window button the page draws in its own title strip. */
type VantelFrameButton = "minimize" | "maximize" | "close";

/**
 * How the page draws the window's frame, which the shell leaves to it (the window has no
 * system title bar).
 */
interface VantelFrame {
  /** Height in CSS pixels of the strip at the top that the page keeps for its title bar. */
  readonly bar: number;
  /** The buttons at the strip's left end, in the order to draw them. */
  readonly left: readonly VantelFrameButton[];
  /**
   * The buttons at the strip's right end, in the order to draw them. On Linux both ends
   * follow the desktop's button layout; a desktop without one gets all three here.
   */
  readonly right: readonly VantelFrameButton[];
}

/** What the page's own window buttons ask of the window. */
type VantelWindowAction =
  // Minimizes the window.
  | "minimize"
  // Maximizes the window, or brings a maximized one back to its size.
  | "toggle_maximize"
  // Closes the window; the shell keeps running. Where a tray shows the shell's item the
  // window is hidden (the item or a new launch shows it again), elsewhere minimized.
  | "close_window";

/** The window's state, as `windowState()` gives it and `vantel:window` reports its changes. */
interface VantelWindowState {
  /** The window has the keyboard focus. */
  focused: boolean;
  fullscreen: boolean;
  maximized: boolean;
}

/**
 * May the page show desktop notifications? Linux has no permission per application and no
 * prompt, so a Linux build answers only "granted" (a notification service is running or can
 * be started on the session bus) or "unsupported" (nothing can show them). "denied" and
 * "default" are the answers of a system that asks the user, as the web's Notification API has.
 */
type VantelPermission = "granted" | "denied" | "default" | "unsupported";

/** Where an update offer stands. */
type VantelUpdateState =
  // A newer build is published; the page may offer it to the user.
  | "available"
  // The user accepted it and the shell is downloading and checking it; it quits and restarts when done.
  | "installing"
  // The install went wrong; the running build carries on, and `update()` tries again.
  | "failed";

/** A newer build than the running one, found by the shell's periodic check. */
interface VantelUpdateOffer {
  /** The new build's version, e.g. "0.8.0". */
  version: string;
  /**
   * Whether this copy can install the offer itself: a bundle that can be replaced, or on
   * Linux the Debian package with PackageKit on the system bus (the package is updated from
   * the app's repository, and the app starts again). When false (a copy from a build
   * folder, or no PackageKit), accepting the offer opens the download page in the browser
   * instead.
   */
  install: boolean;
  state: VantelUpdateState;
}

/** One desktop notification. Each bot has at most one on screen: a newer one replaces it. */
interface VantelNotification {
  title: string;
  /** Plain text: the shell escapes it where the notification service reads markup. */
  body: string;
  /** The bot's id; a click on the notification shows the window and sends `vantel:open-bot` with it. */
  bot: string;
}

/** A bot as the tray item's menu lists it. */
interface VantelBot {
  /** Sent back with `vantel:open-bot` when the user picks the bot in the menu. */
  id: string;
  name: string;
  /** The menu dot's colour as "#rrggbb" (either letter case); anything else draws a grey dot. */
  color: string;
  /** The bot has messages the user has not read. */
  unread: boolean;
  /** The bot is writing right now. */
  running: boolean;
}

/**
 * Everything the tray item and the launcher badge show; each `state()` replaces all of it.
 * A state of more than 1,000 bots, or with a bot's `id`, `name` or `color` longer than
 * 1,024 bytes of UTF-8, is refused whole: the tray keeps showing the last one.
 */
interface VantelState {
  bots: readonly VantelBot[];
  /** The unread count: a whole number from 0 to 4294967295; 0 shows no count. */
  badge: number;
  /** The mark of the menu's notification switch. */
  notifications: boolean;
  /** Whether the tray item is there at all. */
  tray: boolean;
  /** Whether the launcher shows the count. */
  show_badge: boolean;
}

/** The mail bridge's protocols: IMAP on 127.0.0.1:1143, SMTP on 127.0.0.1:1025. */
type VantelRelayProtocol = "imap" | "smtp";

/**
 * One step: a command and the pieces that follow it. For SMTP the pieces are joined into
 * one line. For IMAP the first piece's tag is the text before its first space, and each
 * later piece is sent when the bridge asks for more (after a literal announcement `{N}`).
 */
type VantelRelayStep = readonly [string, ...string[]];

/**
 * A job for the relay. `relay()` takes it as JSON text: `relay(JSON.stringify(job))`.
 * docs/relay.md has the rules of the steps and the two-element array form `[protocol, steps]`.
 */
interface VantelRelayJob {
  protocol: VantelRelayProtocol;
  /**
   * At most 40 steps of at most 1024 pieces each, in a text of at most 64 MiB. The relay
   * sends no login and no goodbye of its own: those are steps too.
   */
  steps: readonly VantelRelayStep[];
}

/** Why a relay job ended early. */
type VantelRelayFailure =
  // Not a valid job or past a limit (nothing was sent), or an IMAP step without a tag.
  | "job"
  // No connection to the bridge within 2 seconds: it is most likely not running.
  | "unreachable"
  // STARTTLS was refused or the TLS handshake failed.
  | "tls"
  // The job ran out of its 40 seconds, counted from the relay() call (time spent waiting
  // for its turn included: a job whose time ran out meanwhile never connects), or no byte
  // moved for 20 seconds in a read, a write or the handshake.
  | "timeout"
  // The bridge closed the connection or answered out of turn.
  | "protocol"
  // A reply, a line or a literal above 3 MiB.
  | "too_large"
  // Not run: the relay already holds as many jobs (8 running, 64 waiting) or as much job
  // text (128 MiB) as it takes. Answered at once; try again once earlier jobs have answered.
  | "busy"
  // The shell cannot load its relay (its library is missing, broken or of another build): nothing was sent.
  | "unavailable";

/** What `relay()` resolves with, as JSON text: `JSON.parse(text) as VantelRelayResult`. */
interface VantelRelayResult {
  /** null when every step ran, or when the bridge refused one (its reply says so and ends the job). */
  error: VantelRelayFailure | null;
  /** One per finished step: the bridge's exact bytes for it, line ends included, in base64. */
  replies: string[];
}

/**
 * The shell's bridge for the page, present in the top frame of pages under the shell's
 * server address only. Requests return promises that always resolve and never reject,
 * whatever their arguments. Messages return nothing and are not acknowledged.
 */
interface VantelDesktop {
  /** The desktop this build is for. */
  readonly platform: VantelPlatform;
  /** The shell's own version, e.g. "0.7.2". */
  readonly version: string;
  /** Where the page draws its title strip and window buttons. */
  readonly frame: VantelFrame;

  /** Asks whether desktop notifications can be shown. */
  permission(): Promise<VantelPermission>;
  /** The same answer as `permission()`: where there is nothing to ask, nothing is asked. */
  requestPermission(): Promise<VantelPermission>;
  /**
   * Shows a desktop notification for a bot, replacing the bot's last one. At most 1,000
   * bots have one at a time: a further bot's closes the one of the bot noted longest ago.
   */
  notify(notification: VantelNotification): void;
  /** Sets the tray item's menu and count and the launcher badge. */
  state(state: VantelState): void;

  /** The current update offer, or null while there is none. */
  updateState(): Promise<VantelUpdateOffer | null>;
  /**
   * Accepts the current offer: installs it when it says `install`, opens the download page
   * otherwise. Does nothing without an offer or while an install runs.
   */
  update(): void;

  /** Minimizes, maximizes or closes the window. */
  windowAction(action: VantelWindowAction): void;
  /** The window's state now. */
  windowState(): Promise<VantelWindowState>;

  /**
   * Whether something listens on the mail bridge's IMAP port: one connection attempt of at
   * most 300 ms, which never waits behind relay jobs. Probes asked while an attempt is
   * under way share its answer, so each resolves within about 300 ms.
   */
  relayProbe(): Promise<boolean>;
  /**
   * Runs one job against the mail bridge on this computer.
   * @param job the JSON text of a `VantelRelayJob`. Anything but a string is not sent:
   *   it resolves at once with `{"error":"job","replies":[]}`, as a text that is no job does.
   * @returns the JSON text of a `VantelRelayResult`. A failed job resolves too, with its
   *   `error` set.
   */
  relay(job: string): Promise<string>;

  /**
   * The shell settles requests through this. Pages never call it: a made-up answer would
   * settle the page's own request with a wrong value.
   */
  reply(id: number, value: unknown): void;
}

interface Window {
  /** The shell's bridge; undefined in an ordinary browser and in frames. */
  readonly vantelDesktop?: VantelDesktop;
}

/**
 * What the shell tells the page, as `CustomEvent`s on `window`:
 * `window.addEventListener("vantel:open-bot", (e) => open(e.detail))`.
 */
interface WindowEventMap {
  /** The window's state changed (focus, fullscreen, maximized); sent once per change. */
  "vantel:window": CustomEvent<VantelWindowState>;
  /**
   * Every 15 seconds while the window is out of sight (hidden or minimized), where the
   * page's own timers may be slowed down: work that must go on in the background can run
   * on it. On Wayland, which never tells an app that its window is minimized, a minimize
   * the shell asked for counts until it shows the window again or the window gets the focus.
   */
  "vantel:tick": CustomEvent<null>;
  /** A new update offer, or a change of the current one's state. */
  "vantel:update": CustomEvent<VantelUpdateOffer>;
  /** The user asked for the app's settings: from the tray menu, or Ctrl+, on Linux. */
  "vantel:open-settings": CustomEvent<null>;
  /** The user picked a bot in the tray menu or clicked its notification: the bot's id. */
  "vantel:open-bot": CustomEvent<string>;
  /** The user flipped the tray menu's notification switch: its new mark. */
  "vantel:notifications": CustomEvent<boolean>;
}
