import { useSyncExternalStore } from "react";

// Developer mode: on for the life of the page once unlocked, never stored.
let on = false;
const listeners = new Set<() => void>();

export const isDevMode = () => on;

export function subscribeDevMode(fn: () => void) {
  listeners.add(fn);
  return () => void listeners.delete(fn);
}

export function useDevMode() {
  return useSyncExternalStore(subscribeDevMode, isDevMode);
}

const TAP_GAP_MS = 1500;
const TAPS = 7;

// Counts taps on the version tag; the seventh close enough together
// unlocks. True only for the tap that switched the mode on.
export function createTapCounter(clock: () => number = Date.now) {
  let count = 0;
  let last = -Infinity;
  return (): boolean => {
    const now = clock();
    count = now - last <= TAP_GAP_MS ? count + 1 : 1;
    last = now;
    if (count < TAPS) return false;
    count = 0;
    if (on) return false;
    on = true;
    for (const l of [...listeners]) l();
    return true;
  };
}

// Tests start from a locked page.
export function resetDevMode() {
  on = false;
  for (const l of [...listeners]) l();
}
