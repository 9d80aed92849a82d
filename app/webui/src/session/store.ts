// The page's copy of the sign-in session. The application keeps the durable
// one; this store holds what service calls attach, counts generations so
// that late results of an earlier sign-in period are dropped, and shares
// token refreshes between concurrent callers.
import { authRefresh, sessionClear, sessionGet, sessionSet } from "../ipc/commands";
import { errorText } from "../ipc/transport";
import { deviceFields } from "./device";

export interface Session {
  access_token: string;
  access_expired_ts: number;
  refresh_token: string;
  refresh_expired_ts: number;
}
export type Notice = "expired" | "revoked" | null;

export const LEGACY_SESSION_KEY = "veltrane.session";
export const LEGACY_TOKEN_KEY = "veltrane.token";

export const nowSec = () => Math.floor(Date.now() / 1000);

const positive = (n: unknown) => typeof n === "number" && Number.isFinite(n) && n > 0;
export function isValidSession(v: unknown): v is Session {
  if (!v || typeof v !== "object") return false;
  const s = v as Record<string, unknown>;
  return (
    typeof s.access_token === "string" &&
    s.access_token !== "" &&
    typeof s.refresh_token === "string" &&
    s.refresh_token !== "" &&
    positive(s.access_expired_ts) &&
    positive(s.refresh_expired_ts)
  );
}

// The application's refresh failures carry a kind; two of them mean the
// session is dead.
export function refreshErrorKind(e: unknown): string | null {
  if (e && typeof e === "object" && typeof (e as { kind?: unknown }).kind === "string") return (e as { kind: string }).kind;
  return null;
}

function removeLegacy() {
  try {
    localStorage.removeItem(LEGACY_SESSION_KEY);
    localStorage.removeItem(LEGACY_TOKEN_KEY);
  } catch {
    // Nothing to migrate without local storage.
  }
}

function readLegacy(): Session | null {
  try {
    const raw = localStorage.getItem(LEGACY_SESSION_KEY);
    if (!raw) return null;
    const v = JSON.parse(raw);
    return isValidSession(v) ? v : null;
  } catch {
    return null;
  }
}

export class SessionStore {
  private session: Session | null = null;
  private gen = 0;
  private note: Notice = null;
  private listeners = new Set<() => void>();
  private inflight: { p: Promise<Session>; forced: boolean; n: number } | null = null;
  private refreshes = 0;
  private signOutHook: ((notice: Notice) => void) | null = null;

  current = () => this.session;
  generation = () => this.gen;
  notice = () => this.note;
  usable = () => !!this.session && this.session.refresh_expired_ts > nowSec();

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };
  private changed() {
    for (const l of [...this.listeners]) l();
  }

  // The session gate's hook for a forced sign-out; returns its removal.
  setSignOutHook(fn: ((notice: Notice) => void) | null) {
    this.signOutHook = fn;
    return () => {
      if (this.signOutHook === fn) this.signOutHook = null;
    };
  }

  async set(session: Session) {
    this.gen++;
    this.changed();
    await sessionSet(session);
    this.session = session;
    this.note = null;
    this.changed();
  }

  // After a refresh, which the application has stored already.
  replace(session: Session) {
    this.session = session;
    this.changed();
  }

  // True when the application removed its copy.
  async clear(notice: Notice = null): Promise<boolean> {
    this.gen++;
    this.note = notice;
    this.session = null;
    this.changed();
    return this.clearAgain();
  }

  // The application's copy only; the page's is gone already.
  async clearAgain(): Promise<boolean> {
    try {
      await sessionClear();
      return true;
    } catch (e) {
      console.error("[sessionStore] session_clear failed:", errorText(e));
      return false;
    }
  }

  // The service ended the session (or none is left to refresh): the sign-in
  // screen says so, as it does for a session that expired while closed.
  forcedSignOut(notice: Notice = "expired") {
    void this.clear(notice);
    this.signOutHook?.(notice);
  }

  async hydrate() {
    const gen = this.gen;
    const held = this.session;
    let answered: unknown = null;
    try {
      answered = await sessionGet();
    } catch (e) {
      console.error("[sessionStore] session_get failed:", errorText(e));
    }
    if (this.gen !== gen || this.session !== held) return;
    if (isValidSession(answered)) {
      this.session = answered;
      if (answered.refresh_expired_ts <= nowSec()) this.note = "expired";
      removeLegacy();
      this.changed();
      return;
    }
    const legacy = readLegacy();
    if (legacy) {
      try {
        await sessionSet(legacy);
        if (this.gen !== gen || this.session !== held) return;
        this.session = legacy;
        removeLegacy();
        this.changed();
        return;
      } catch (e) {
        console.warn("[sessionStore] legacy session migration failed:", errorText(e));
      }
    }
    if (held) {
      this.gen++;
      this.note = "revoked";
    }
    this.session = null;
    this.changed();
  }

  // One refresh of each kind in flight: a plain call shares any refresh, a
  // forced one shares only a forced one.
  refresh(force = false): Promise<Session> {
    if (this.inflight && (this.inflight.forced || !force)) return this.inflight.p;
    const n = ++this.refreshes;
    const entry = { p: null as unknown as Promise<Session>, forced: force, n };
    this.inflight = entry;
    entry.p = (async () => {
      try {
        if (!this.session) {
          this.forcedSignOut();
          throw new Error("NO_SESSION");
        }
        let device: unknown = {};
        try {
          device = await deviceFields();
        } catch {
          device = {};
        }
        try {
          const s = (await authRefresh(device, force)) as Session;
          if (this.session) this.replace(s);
          return s;
        } catch (e) {
          const kind = refreshErrorKind(e);
          if (kind === "rejected" || kind === "no-session") this.forcedSignOut();
          throw e;
        }
      } finally {
        if (this.refreshes === n) this.inflight = null;
      }
    })();
    return entry.p;
  }
}

export const sessionStore = new SessionStore();
