// Links into the provider's web panel, signed in by the access token in the
// fragment. The token goes only to an https panel; it never reaches a log.
import { withTimeout } from "../ipc/timeout";
import { redact } from "../i18n/errors";
import { openExternal } from "../i18n/opener";
import { nowSec, sessionStore } from "../session/store";

const SITE_RE = /^https?:\/\/[^/]/i;
const PANEL_REFRESH_MS = 4000;

export function panelUrl(website: string, path: string, token: string | null): string {
  const base = website.replace(/\/+$/, "");
  const withToken = token && /^https:\/\//i.test(base);
  return `${base}/?redirect=${encodeURIComponent(path)}${withToken ? `#/login?token=${encodeURIComponent(token)}` : "#/login"}`;
}

export function planPath(planId?: number | null, scene?: string | null): string {
  const parts: string[] = [];
  if (typeof planId === "number" && planId > 0) parts.push(`planId=${planId}`);
  if (scene) parts.push(`scene=${scene}`);
  return parts.length ? `/plan?${parts.join("&")}` : "/plan";
}

export async function openPanelLink(website: string | undefined | null, path: string, onError: (e: unknown) => void): Promise<void> {
  const site = website ?? "";
  if (!SITE_RE.test(site)) {
    console.warn("[panelLink] not a web address:", redact(site));
    return;
  }
  const s = sessionStore.current();
  if (s && s.access_expired_ts - nowSec() < 3600) {
    try {
      await withTimeout(sessionStore.refresh(false), PANEL_REFRESH_MS, "panel-link refresh");
    } catch {
      // The current session serves.
    }
    if (!sessionStore.current()) return;
  }
  const now = sessionStore.current();
  await openExternal(panelUrl(site, path, now?.access_token ?? null), onError);
}
