import { isActiveSession } from "../connect";
import { currentPanelUrl, kernelStart, subscriptionBootstrap, takeoverGetSession } from "../ipc/commands";
import { isUsable, sessionStore, setServiceBaseUrl, type GuestConfig } from "../session";
import { configurationBootstrap } from "../settings/defaults";
import type { Snapshot } from "../subscription/derived";
import { setSnapshot } from "../subscription/store";
import { readCachedGuestConfig } from "./guestCache";

const holds = (gen: number) => sessionStore.generation() === gen && sessionStore.usable();

// The web UI reloaded while the application kept a connection up: the
// cached configuration and the application's current origin, no probing.
export async function lightweightResume(gen: number): Promise<GuestConfig | null> {
  if (!sessionStore.usable()) return null;
  try {
    const s = await takeoverGetSession();
    if (!holds(gen) || !isActiveSession(s)) return null;
    const cached = readCachedGuestConfig();
    if (!cached) return null;
    const url = await currentPanelUrl();
    if (!holds(gen)) return null;
    setServiceBaseUrl(url);
    return cached;
  } catch (e) {
    console.warn("[BootGate] lightweight resume snapshot failed:", e);
    return null;
  }
}

let running = false;
let queued: number | null = null;

// Starts the application-side services of a session that survived a
// restart. One run at a time; one more request is remembered with its
// generation and runs afterwards if that generation still holds.
export async function sessionResumeBootstrap(): Promise<void> {
  if (!sessionStore.usable()) return;
  const gen = sessionStore.generation();
  if (running) {
    queued = gen;
    return;
  }
  running = true;
  try {
    const snapshot = (await subscriptionBootstrap(false)) as Snapshot | null;
    if (!holds(gen)) return;
    setSnapshot(snapshot);
    await sessionStore.hydrate();
    if (!holds(gen) || !isUsable(snapshot?.data)) return;
    await configurationBootstrap();
    if (!holds(gen)) return;
    await kernelStart();
  } catch (e) {
    console.warn("[BootGate] session-resume bootstrap failed:", e);
  } finally {
    running = false;
    const q = queued;
    queued = null;
    if (q !== null && holds(q)) void sessionResumeBootstrap();
  }
}

export function resetResumeForTests() {
  running = false;
  queued = null;
}
