// What later parts of the page plug into the shell: views, the account
// row, the push indicator, the connect toggle, the update card and the
// sign-out entry. Each slot is a small store the shell subscribes to.
import { useSyncExternalStore, type ComponentType } from "react";

function slot<T>(initial: T) {
  let value = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set(v: T) {
      value = v;
      for (const l of [...listeners]) l();
    },
    subscribe(fn: () => void) {
      listeners.add(fn);
      return () => void listeners.delete(fn);
    },
  };
}
export type Slot<T> = ReturnType<typeof slot<T>>;
export const useSlot = <T,>(s: Slot<T>) => useSyncExternalStore(s.subscribe, s.get);

export const VIEW_KEYS = ["dashboard", "proxies", "profiles", "rules", "connections", "stats", "logs", "settings", "account"] as const;
export type ViewKey = (typeof VIEW_KEYS)[number];

export const views = slot<Partial<Record<ViewKey, ComponentType>>>({});
export const registerView = (key: ViewKey, c: ComponentType) => views.set({ ...views.get(), [key]: c });

// The traffic-statistics switch decides whether the stats entry shows.
export const statsEnabled = slot(false);
// Proxies in the synced subscription configuration; the subscription's
// blocked state.
export const proxyCount = slot(0);
export const subscriptionBlocked = slot(false);
// What keeps proxyCount current while the shell is shown.
export const nodeBadgeFeed = slot<ComponentType | null>(null);

export interface ConnectToggle {
  run(): void;
}
export const connectToggle = slot<ConnectToggle | null>(null);
export const signOutEntry = slot<((byUser: boolean) => void) | null>(null);
export const accountRow = slot<ComponentType<{ collapsed: boolean; onSignOut: () => void }> | null>(null);
export const pushIndicator = slot<ComponentType | null>(null);
export const updateCard = slot<ComponentType<{ collapsed: boolean }> | null>(null);
