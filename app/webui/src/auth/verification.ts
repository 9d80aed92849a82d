// Human verification: the service's verification page in a hidden frame,
// brought forward only when the page asks for interaction; the outcome
// arrives as window messages from that frame and that origin only.
import i18n from "../i18n/index";
import { realClock, type Clock } from "../feedback/clock";
import { TURNSTILE_PATH } from "../session/service";

export class TurnstileCancelled extends Error {
  constructor() {
    super("Verification cancelled");
    this.name = "TurnstileCancelled";
  }
}
export class TurnstileError extends Error {
  constructor(public code: string) {
    super(i18n.t("verify.failed", { ns: "auth", code: code || "unknown" }));
    this.name = "TurnstileError";
  }
}

export interface VerificationSettings {
  frame: boolean;
  siteKey: string;
  host: string;
}
export function verificationSettings(cfg: Record<string, unknown>, origin: string): VerificationSettings {
  const enabled = !!cfg.is_captcha_enable;
  const siteKey = typeof cfg.turnstile_site_key === "string" ? cfg.turnstile_site_key : "";
  const base = origin.replace(/\/+$/, "");
  return { frame: enabled && cfg.captcha_type === "turnstile" && siteKey !== "", siteKey, host: base ? base + TURNSTILE_PATH : "" };
}

export interface TokenRequest extends VerificationSettings {
  label: string;
  subtitle: string;
  silent?: boolean;
  clock?: Clock;
  doc?: Document;
}

const OVERLAY_AFTER_MS = 250;
const SILENT_LIMIT_MS = 30000;
const INTERACTIVE_LIMIT_MS = 120000;
const OVERLAY_MIN_MS = 600;

// The verifying overlay: shown at least 600 ms once shown.
function overlay(doc: Document, clock: Clock, label: string, subtitle: string) {
  let el: HTMLElement | null = null;
  let shownAt = 0;
  let hideTimer: unknown = null;
  const remove = () => {
    const e = el;
    el = null;
    if (!e) return;
    e.classList.add("leaving");
    clock.setTimeout(() => e.remove(), 160);
  };
  return {
    show() {
      if (el) return;
      el = doc.createElement("div");
      el.className = "verify-overlay";
      el.setAttribute("role", "status");
      const card = doc.createElement("div");
      card.className = "verify-card";
      const spin = doc.createElement("span");
      spin.className = "verify-spinner";
      const l = doc.createElement("span");
      l.className = "verify-label";
      l.textContent = label;
      const s = doc.createElement("span");
      s.className = "verify-sub";
      s.textContent = subtitle;
      card.append(spin, l, s);
      el.append(card);
      doc.body.append(el);
      shownAt = clock.now();
    },
    hide() {
      if (!el || hideTimer !== null) return;
      const left = OVERLAY_MIN_MS - (clock.now() - shownAt);
      if (left <= 0) return remove();
      hideTimer = clock.setTimeout(() => {
        hideTimer = null;
        remove();
      }, left);
    },
    shown: () => !!el,
  };
}

export function getVerificationToken(req: TokenRequest): Promise<string | undefined> {
  if (!req.frame) return Promise.resolve(undefined);
  const clock = req.clock ?? realClock;
  const doc = req.doc ?? document;
  const win = doc.defaultView ?? window;
  return new Promise<string | undefined>((resolve, reject) => {
    const timers: unknown[] = [];
    const after = (ms: number, fn: () => void) => {
      const h = clock.setTimeout(fn, ms);
      timers.push(h);
      return h;
    };
    const cancelTimers = () => {
      for (const h of timers.splice(0)) clock.clearTimeout(h);
    };
    const ov = overlay(doc, clock, req.label, req.subtitle);
    let done = false;
    let interactive = false;
    let escapeOn = false;
    let backdrop: HTMLElement | null = null;
    let frame: HTMLIFrameElement | null = null;
    let hostOrigin = "";

    const host = doc.createElement("div");
    host.className = "verify-host";
    Object.assign(host.style, { position: "fixed", top: "-9999px", left: "-9999px", opacity: "0", pointerEvents: "none", zIndex: "-1" });
    doc.body.append(host);

    const onEscape = (e: KeyboardEvent) => {
      if (e.key === "Escape") finish(undefined, "interactive-dismissed");
    };
    const endInteractive = () => {
      Object.assign(host.style, { position: "fixed", top: "-9999px", left: "-9999px", right: "", bottom: "", opacity: "0", pointerEvents: "none", zIndex: "-1", display: "" });
      if (escapeOn) win.removeEventListener("keydown", onEscape, true);
      escapeOn = false;
      const b = backdrop;
      backdrop = null;
      if (b) {
        b.classList.add("leaving");
        clock.setTimeout(() => b.remove(), 200);
      }
    };
    const onMessage = (e: MessageEvent) => {
      if (!frame || e.source !== frame.contentWindow || e.origin !== hostOrigin) return;
      const d = e.data as { source?: unknown; type?: unknown; token?: unknown; code?: unknown } | null;
      if (!d || typeof d !== "object" || d.source !== "veltrane-turnstile") return;
      if (d.type === "token") {
        if (typeof d.token === "string") finish(d.token);
      } else if (d.type === "error") {
        finish(undefined, typeof d.code === "string" || typeof d.code === "number" ? String(d.code) : "unknown");
      } else if (d.type === "interactive") {
        cancelTimers();
        after(INTERACTIVE_LIMIT_MS, () => finish(undefined, "interactive-timeout"));
        ov.hide();
        if (!interactive) {
          interactive = true;
          win.addEventListener("keydown", onEscape, true);
          escapeOn = true;
          backdrop = doc.createElement("div");
          backdrop.className = "verify-backdrop";
          doc.body.append(backdrop);
          Object.assign(host.style, { position: "fixed", top: "0", left: "0", right: "0", bottom: "0", opacity: "1", pointerEvents: "auto", zIndex: "10001", display: "flex", alignItems: "center", justifyContent: "center" });
        }
      } else if (d.type === "done-interactive") {
        interactive = false;
        endInteractive();
      }
    };
    function finish(token?: string, code?: string) {
      if (done) return;
      done = true;
      cancelTimers();
      ov.hide();
      endInteractive();
      win.removeEventListener("message", onMessage);
      host.remove();
      if (code === undefined) resolve(token);
      else if (req.silent) resolve(undefined);
      else reject(code === "interactive-dismissed" ? new TurnstileCancelled() : new TurnstileError(code));
    }

    after(OVERLAY_AFTER_MS, () => {
      if (!done && !interactive) ov.show();
    });
    after(SILENT_LIMIT_MS, () => finish(undefined, "timeout"));
    if (!req.host) return finish(undefined, "host-unavailable");
    let url: URL;
    try {
      url = new URL(req.host);
    } catch {
      return finish(undefined, "host-invalid");
    }
    hostOrigin = url.origin;
    frame = doc.createElement("iframe");
    frame.title = "verify";
    frame.width = "320";
    frame.height = "520";
    Object.assign(frame.style, { border: "0", background: "transparent", colorScheme: "normal" });
    frame.setAttribute("allowtransparency", "true");
    frame.src = `${req.host}?sitekey=${encodeURIComponent(req.siteKey)}&theme=auto`;
    frame.addEventListener("error", () => finish(undefined, "iframe"));
    win.addEventListener("message", onMessage);
    host.append(frame);
  });
}
