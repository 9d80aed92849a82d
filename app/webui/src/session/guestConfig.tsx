// The guest configuration: fetched by the boot gate before any screen is
// shown, kept whole and handed to every screen.
import { createContext, useContext, type ReactNode } from "react";

export type GuestConfig = Record<string, unknown> & {
  website_url?: string;
  device_limit?: number;
  is_captcha_enable?: boolean;
  captcha_type?: string;
  turnstile_site_key?: string;
  google_client_id?: string;
  apple_client_id?: string;
  email_whitelist_suffix?: string[];
  is_invite_force?: boolean;
  is_email_verify?: boolean;
  is_agreement_enable?: boolean;
  login_max_attempts?: number;
  login_rate_limit_window_seconds?: number;
  node_count?: number;
  region_count?: number;
  region_samples?: { name?: string; flag?: string }[];
};

export const GUEST_CONFIG_KEY = "veltrane.guestConfig.v1";

const Ctx = createContext<GuestConfig | null>(null);

export function GuestConfigProvider({ config, children }: { config: GuestConfig; children: ReactNode }) {
  return <Ctx.Provider value={config}>{children}</Ctx.Provider>;
}

export function useGuestConfig(): GuestConfig {
  const c = useContext(Ctx);
  if (!c) throw new Error("useGuestConfig must be used inside <GuestConfigProvider> (rendered by BootGate after config fetch)");
  return c;
}

export function readCachedGuestConfig(): GuestConfig | null {
  try {
    const raw = localStorage.getItem(GUEST_CONFIG_KEY);
    const v = raw ? JSON.parse(raw) : null;
    return v && typeof v === "object" && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}
export function writeCachedGuestConfig(c: GuestConfig | null) {
  try {
    if (c) localStorage.setItem(GUEST_CONFIG_KEY, JSON.stringify(c));
    else localStorage.removeItem(GUEST_CONFIG_KEY);
  } catch {
    // The cached copy is only a convenience.
  }
}
