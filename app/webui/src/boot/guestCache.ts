import type { GuestConfig } from "../session";

// The last guest configuration the service answered, for the lightweight
// resume and "Continue offline".
export const GUEST_CONFIG_KEY = "veltrane.guestConfig.v1";

export function readCachedGuestConfig(): GuestConfig | null {
  try {
    const raw = localStorage.getItem(GUEST_CONFIG_KEY);
    if (!raw) return null;
    const v = JSON.parse(raw);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as GuestConfig) : null;
  } catch {
    return null;
  }
}
export function writeCachedGuestConfig(c: GuestConfig) {
  try {
    localStorage.setItem(GUEST_CONFIG_KEY, JSON.stringify(c));
  } catch {
    // Only a later offline start misses it.
  }
}
export function removeCachedGuestConfig() {
  try {
    localStorage.removeItem(GUEST_CONFIG_KEY);
  } catch {
    // Nothing to remove.
  }
}
