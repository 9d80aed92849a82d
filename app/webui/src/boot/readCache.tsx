import type { ReactNode } from "react";
import { SWRConfig, type SWRConfiguration } from "swr";
import { sessionStore } from "../session";

const RETRY_STATUSES = [408, 429, 502, 503, 504];

export function statusOf(e: unknown): number | undefined {
  const h = (e && typeof e === "object" ? e : {}) as { status?: unknown; response?: { status?: unknown } };
  const s = h.response?.status ?? h.status;
  return typeof s === "number" ? s : undefined;
}

// Retried: errors without a status and the passing ones.
export const shouldRetry = (e: unknown) => {
  const s = statusOf(e);
  return s === undefined || RETRY_STATUSES.includes(s);
};

export const READ_CACHE: SWRConfiguration = {
  revalidateIfStale: true,
  revalidateOnFocus: false,
  revalidateOnReconnect: true,
  dedupingInterval: 30000,
  focusThrottleInterval: 2000,
  errorRetryCount: 3,
  errorRetryInterval: 1000,
  onErrorRetry(err, _key, config, revalidate, { retryCount }) {
    if (!shouldRetry(err)) return;
    if (retryCount > (config.errorRetryCount ?? 3)) return;
    setTimeout(() => void revalidate({ retryCount }), config.errorRetryInterval ?? 1000);
  },
  isPaused: () => !sessionStore.usable(),
};

export function ReadCacheProvider({ children }: { children: ReactNode }) {
  return <SWRConfig value={READ_CACHE}>{children}</SWRConfig>;
}

