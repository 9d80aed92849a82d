// The page-wide mirror of the application's availability snapshot.
import { useSyncExternalStore } from "react";
import { subscriptionRefresh, subscriptionSnapshot } from "../ipc/commands";
import { SubEvents } from "../ipc/events";
import { subscribe } from "../ipc/listen";
import { errorText } from "../ipc/transport";
import type { Snapshot } from "./derived";

let snapshot: Snapshot | null = null;
let started = false;
const listeners = new Set<() => void>();

function notify() {
  for (const l of [...listeners]) l();
}

export function setSnapshot(s: Snapshot | null | undefined) {
  if (!s || typeof s !== "object") return;
  snapshot = s;
  notify();
}
export const currentSnapshot = () => snapshot;

// Done once for the page, by the first reader.
export function startSubscriptionStore() {
  if (started) return;
  started = true;
  subscribe<Snapshot>(SubEvents.stateChanged, (p) => setSnapshot(p));
  subscriptionSnapshot()
    .then((s) => setSnapshot(s as Snapshot))
    .catch((e) => console.error("[useSubscription] snapshot fetch failed:", errorText(e)));
}

function sub(fn: () => void) {
  listeners.add(fn);
  return () => void listeners.delete(fn);
}

export function useSubscription() {
  startSubscriptionStore();
  const s = useSyncExternalStore(sub, currentSnapshot);
  return {
    sub: s?.data ?? undefined,
    isLoading: !s,
    isError: !!s?.last_error,
    error: s?.last_error ?? null,
    lastCheckedAtMs: s?.last_checked_at_ms ?? null,
    refresh: () => subscriptionRefresh(),
  };
}

// Tests start from an empty store.
export function resetSubscriptionStore() {
  snapshot = null;
  started = false;
  notify();
}
