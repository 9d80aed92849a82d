// Stand-in for the session module (service client, session store, session
// gate) until it lands: the same names, the smallest behaviour that lets the
// boot gate and the connect road run. Everything else of the page imports
// these names from here only.
import { createElement, createContext, useCallback, useContext, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useConfirm } from "../feedback/confirm";
import { sessionClear, sessionGet, subscriptionShutdown, configShutdown, takeoverShutdown } from "../ipc/commands";
import { SERVICE_ERROR } from "../i18n/errors";
import { Shell } from "../shell/Shell";

export type GuestConfig = Record<string, unknown>;

export interface StoredSession {
  access_token?: string;
  refresh_token?: string;
  refresh_expired_ts?: number;
}

// The in-memory session store with its generation.
let held: StoredSession | null = null;
let generation = 0;
const usableNow = (s: StoredSession | null) => !!s && typeof s.refresh_expired_ts === "number" && s.refresh_expired_ts > Math.floor(Date.now() / 1000);

export const sessionStore = {
  generation: () => generation,
  usable: () => usableNow(held),
  async hydrate(): Promise<void> {
    const gen = generation;
    const before = held;
    let s: StoredSession | null = null;
    try {
      s = ((await sessionGet()) as StoredSession | null) ?? null;
    } catch {
      s = null;
    }
    if (gen !== generation || before !== held) return;
    if (!s && held) generation++;
    held = s;
  },
  clear(): void {
    generation++;
    held = null;
    sessionClear().catch(() => {});
  },
};

// Pending sign-out work: every runtime shutdown chains behind it.
let pending: Promise<void> = Promise.resolve();
export async function waitForSignOutWork(): Promise<void> {
  for (;;) {
    const p = pending;
    await p;
    if (p === pending) return;
  }
}
export function runtimeShutdown(_notice?: string): Promise<void> {
  const work = Promise.all([
    takeoverShutdown().catch((e) => console.warn("[sessionRevocation] runtime shutdown failed:", e)),
    subscriptionShutdown().catch(() => {}),
    configShutdown().catch(() => {}),
  ]).then(() => sessionStore.clear());
  pending = pending.then(() => work);
  return pending;
}

// The reset sign-out runs on the guest configuration (registered by the
// boot gate).
let guestReset: (() => Promise<void>) | null = null;
export function registerGuestConfigReset(fn: (() => Promise<void>) | null) {
  guestReset = fn;
}
export const guestConfigReset = () => guestReset;

// The service client: its base address and the guest configuration call.
let baseUrl = "https://www.tamrix.org";
export function setServiceBaseUrl(url: string) {
  baseUrl = url.replace(/\/+$/, "");
}
export const serviceBaseUrl = () => baseUrl;

export interface ServiceError extends Error {
  status?: number;
  code?: string;
}
function serviceError(message: string, status?: number, code?: string): ServiceError {
  const e = new Error(message) as ServiceError;
  e.status = status;
  e.code = code;
  (e as unknown as Record<symbol, boolean>)[SERVICE_ERROR] = true;
  return e;
}

async function getJson(path: string, ms = 10000): Promise<unknown> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), ms);
  let res: Response;
  try {
    res = await fetch(baseUrl + path, { signal: ctl.signal, headers: { Accept: "application/json" } });
  } catch (e) {
    if (ctl.signal.aborted) throw serviceError(`timeout of ${ms}ms exceeded`, undefined, "ECONNABORTED");
    throw serviceError("Network Error", undefined, "ERR_NETWORK");
  } finally {
    clearTimeout(timer);
  }
  const body = await res.json().catch(() => null);
  if (res.status < 200 || res.status >= 300) {
    const m = body && typeof body === "object" && typeof (body as { message?: unknown }).message === "string" ? (body as { message: string }).message : "";
    throw serviceError(m || `Request failed with status code ${res.status}`, res.status, "ERR_BAD_RESPONSE");
  }
  return body && typeof body === "object" && "data" in body ? (body as { data: unknown }).data : body;
}

export async function fetchGuestConfig(): Promise<GuestConfig> {
  const d = await getJson("/api/v1/app/desktop/comm/config");
  if (!d || typeof d !== "object") throw serviceError("error decoding response body");
  return d as GuestConfig;
}

export async function fetchNodeRates(): Promise<{ name: string; display_rate: number }[]> {
  const d = await getJson("/api/v1/app/desktop/user/server/fetch");
  return Array.isArray(d) ? (d as { name: string; display_rate: number }[]) : [];
}

// Usable subscription data: available, traffic left, not suspended.
export function isSubscriptionUsable(snapshot: unknown): boolean {
  const d = (snapshot as { data?: Record<string, unknown> } | null)?.data ?? null;
  return !!d && d.is_available === true && d.is_traffic_depleted !== true && d.is_suspend !== true;
}

const GATE_REASONS = ["no-subscription", "suspended", "expired", "traffic-depleted", "other", "unconfirmed"];

// The connect-gate dialog for a precheck reason; true when the user chose
// the call to action.
export function useSubscriptionGateDialog() {
  const confirm = useConfirm();
  const { t } = useTranslation("notices");
  return useCallback(
    (reason: string) => {
      const r = GATE_REASONS.includes(reason) ? reason : "other";
      return confirm<boolean>({
        title: t(`subscription.gate.${r}.title`),
        message: t(`subscription.gate.${r}.message`),
        confirmText: t(`subscription.gate.${r}.cta`),
        cancelText: t("subscription.gate.cancel"),
        danger: false,
      });
    },
    [confirm, t],
  );
}

const GuestCtx = createContext<GuestConfig | null>(null);
export function GuestConfigProvider({ config, children }: { config: GuestConfig; children: ReactNode }) {
  return createElement(GuestCtx.Provider, { value: config }, children);
}
export function useGuestConfig(): GuestConfig {
  const c = useContext(GuestCtx);
  if (!c) throw new Error("useGuestConfig must be used inside <GuestConfigProvider> (rendered by BootGate after config fetch)");
  return c;
}

// The session gate: the shell (the sign-in screens are not here yet).
export function AuthGate() {
  return createElement(Shell);
}
