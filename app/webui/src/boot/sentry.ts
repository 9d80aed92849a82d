// Error reporting of the page: the SDK sends nothing itself; envelopes and
// breadcrumbs go to the application, whose native client reports them.
import * as Sentry from "@sentry/react";
import { sentryEnabled } from "../ipc/commands";
import { client } from "../ipc/transport";

// The SDK needs a DSN; nothing is ever sent to this one.
export const PLACEHOLDER_DSN = "https://00000000000000000000000000000000@localhost.invalid/0";

// Requests to the shell's own invoke endpoint are not breadcrumbs.
export function isIpcUrl(url: unknown): boolean {
  if (typeof url !== "string") return false;
  if (url.startsWith("ipc://")) return true;
  try {
    const u = new URL(url);
    return (u.protocol === "http:" || u.protocol === "https:") && u.hostname === "ipc.localhost";
  } catch {
    return false;
  }
}

// Query strings and fragments carry session tokens, e-mail addresses and
// OAuth state: they never leave the page.
export function stripUrl(url: string): string {
  const cut = url.search(/[?#]/);
  return cut < 0 ? url : url.slice(0, cut);
}
const URL_IN_TEXT = /\b([a-z][a-z0-9+.-]*:\/\/[^\s?#"'<>]*)[?#][^\s"'<>]*/gi;
export const stripUrlsInText = (text: string) => text.replace(URL_IN_TEXT, "$1");

export function scrubBreadcrumb(b: Sentry.Breadcrumb): Sentry.Breadcrumb {
  const out: Sentry.Breadcrumb = { ...b };
  if (typeof out.message === "string") out.message = stripUrlsInText(out.message);
  if (out.data) {
    const data: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(out.data)) {
      if (typeof v !== "string") data[k] = v;
      else if (k === "url" || k === "from" || k === "to") data[k] = stripUrlsInText(stripUrl(v));
      else data[k] = stripUrlsInText(v);
    }
    out.data = data;
  }
  return out;
}

let forwarding = true;
export const forwardsOn = () => forwarding;
export function resetForwardingForTests() {
  forwarding = true;
}

// The first failed forward switches both forwards off for the page's life.
function forward(cmd: string, args: Record<string, unknown>) {
  if (!forwarding) return;
  client()
    .invoke(cmd, args)
    .catch((e) => {
      if (!forwarding) return;
      forwarding = false;
      console.error("[sentry] forwarding to the application failed; error reporting is off:", e);
    });
}

export function beforeBreadcrumb(b: Sentry.Breadcrumb): null {
  const url = b.data?.url;
  if ((b.category === "xhr" || b.category === "fetch") && isIpcUrl(url)) return null;
  forward("plugin:sentry|breadcrumb", { breadcrumb: scrubBreadcrumb(b) });
  return null;
}

export function makeBridgeTransport(options: Parameters<typeof Sentry.createTransport>[0]) {
  return Sentry.createTransport(options, async (request) => {
    const body = typeof request.body === "string" ? request.body : new TextDecoder().decode(request.body);
    forward("plugin:sentry|envelope", { envelope: body });
    return { statusCode: 200 };
  });
}

export async function initErrorReporting(): Promise<boolean> {
  const on = await sentryEnabled()
    .then((v) => v === true)
    .catch(() => false);
  if (!on) return false;
  Sentry.init({
    dsn: PLACEHOLDER_DSN,
    integrations: (defaults) => defaults.filter((i) => i.name !== "BrowserSession"),
    transport: makeBridgeTransport,
    beforeBreadcrumb,
  });
  return true;
}
