// The one HTTP client of the provider's service: base address, headers and
// time-out, the access token attached (refreshed first when it is near
// expiry), one refresh and resend after a 401, the replies that end the
// session, and the messages a failed call carries.
import axios, { AxiosError, AxiosHeaders, type AxiosInstance, type AxiosRequestConfig, type InternalAxiosRequestConfig } from "axios";
import { SERVICE_ERROR } from "../i18n/errors";
import i18n from "../i18n/index";
import { nowSec, sessionStore, type SessionStore } from "./store";

declare module "axios" {
  interface AxiosRequestConfig {
    // No token, no refresh: calls that precede or end a session.
    skipAuth?: boolean;
    // Set on the one resend after a refresh.
    retried?: boolean;
  }
}

// The built-in origin is a build setting.
export const DEFAULT_SERVICE_ORIGIN: string = (import.meta.env.VITE_PANEL_ORIGIN as string | undefined) || "https://api.tamrix.org";
export const REQUEST_TIMEOUT_MS = 10000;
export const REFRESH_AHEAD_S = 3600;

export interface ServiceReply<T = unknown> {
  code?: unknown;
  message?: unknown;
  data: T;
}

export type ServiceError = AxiosError<Record<string, unknown>>;

function uiLanguage() {
  const l = i18n.language;
  return l === "zh-CN" || l === "en-US" ? l : "zh-CN";
}

const bodyOf = (e: unknown): Record<string, unknown> | null => {
  if (!axios.isAxiosError(e)) return null;
  const d = e.response?.data;
  return d && typeof d === "object" ? (d as Record<string, unknown>) : null;
};

// Readers of a failed call; each gives nothing for another kind of error.
export function errorCode(e: unknown): string | undefined {
  const c = bodyOf(e)?.error_code;
  return typeof c === "string" && c !== "" ? c : undefined;
}
export function retryDelay(e: unknown): number | undefined {
  const r = bodyOf(e)?.retry_after_seconds;
  return typeof r === "number" && Number.isFinite(r) && r > 0 ? Math.ceil(r) : undefined;
}
export function deviceLimitOf(e: unknown): { deviceLimit: number; deviceCount: number } | undefined {
  const b = bodyOf(e);
  const l = b?.device_limit;
  const c = b?.device_count;
  const ok = (n: unknown): n is number => typeof n === "number" && Number.isInteger(n) && n > 0;
  return ok(l) && ok(c) ? { deviceLimit: l, deviceCount: c } : undefined;
}
export function messageOr(e: unknown, fallback: string): string {
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string" && (e as { message: string }).message !== "")
    return (e as { message: string }).message;
  return fallback;
}

// The message a failed call carries to its caller.
function rewrite(error: AxiosError) {
  const body = bodyOf(error);
  // A time-out, or a reply whose body broke off, counts as no reply.
  const broken = error.code === "ECONNABORTED" || error.code === "ETIMEDOUT" || (!!error.response && error.response.status >= 200 && error.response.status < 300);
  if (broken && !axios.isCancel(error)) {
    error.message = i18n.t("errors.network", { ns: "common" });
  } else if (error.response) {
    const errors = body?.errors;
    if (error.response.status === 422 && errors && typeof errors === "object") {
      const texts = Object.values(errors as Record<string, unknown>).flatMap((v) => (Array.isArray(v) ? v : [v])).filter((t) => typeof t === "string");
      if (texts.length) error.message = texts.join(", ");
      else if (typeof body?.message === "string" && body.message) error.message = body.message;
    } else if (typeof body?.message === "string" && body.message) {
      error.message = body.message;
    }
  } else if (error.request && !axios.isCancel(error)) {
    error.message = i18n.t("errors.network", { ns: "common" });
  }
  return error;
}

function mark(error: unknown) {
  if (error && typeof error === "object") (error as Record<symbol, unknown>)[SERVICE_ERROR] = true;
  return error;
}

export function createServiceClient(store: SessionStore = sessionStore): AxiosInstance {
  const api = axios.create({
    baseURL: DEFAULT_SERVICE_ORIGIN,
    timeout: REQUEST_TIMEOUT_MS,
    headers: { Accept: "application/json, text/plain, */*" },
  });

  api.interceptors.request.use(async (config: InternalAxiosRequestConfig) => {
    const headers = AxiosHeaders.from(config.headers);
    if (!headers.has("Content-Type")) headers.set("Content-Type", "application/json");
    headers.set("Accept-Language", uiLanguage());
    config.headers = headers;
    if (config.skipAuth) return config;
    let s = store.current();
    if (!s) return config;
    if (s.access_expired_ts - nowSec() < REFRESH_AHEAD_S) {
      try {
        s = await store.refresh(false);
      } catch {
        s = store.current();
      }
    }
    if (s) headers.set("Authorization", `Bearer ${s.access_token}`);
    return config;
  });

  api.interceptors.response.use(undefined, async (error: unknown) => {
    if (!axios.isAxiosError(error)) return Promise.reject(error);
    const config = error.config as (AxiosRequestConfig & { headers: AxiosHeaders }) | undefined;
    const code = errorCode(error);
    const status = error.response?.status;
    const mayRefresh = !!config && !config.skipAuth;
    if (code === "banned") {
      store.forcedSignOut(null);
      return Promise.reject(mark(error));
    }
    if (status === 401 && mayRefresh && store.current() && !config!.retried) {
      config!.retried = true;
      let fresh;
      try {
        fresh = await store.refresh(true);
      } catch {
        return Promise.reject(mark(rewrite(error)));
      }
      const headers = AxiosHeaders.from(config!.headers);
      headers.set("Authorization", `Bearer ${fresh.access_token}`);
      config!.headers = headers;
      return api.request(config!);
    }
    if (code === "unauthenticated") {
      store.forcedSignOut();
      return Promise.reject(mark(error));
    }
    return Promise.reject(mark(rewrite(error)));
  });
  return api;
}

// The page's client; the boot gate sets its base address.
export const api = createServiceClient();

const trimSlashes = (s: string) => s.replace(/\/+$/, "");
export const serviceBaseUrl = () => api.defaults.baseURL ?? DEFAULT_SERVICE_ORIGIN;
export const setServiceBaseUrl = (url: string) => void (api.defaults.baseURL = url);
// The origin for addresses built outside the client (Apple start page,
// verification page).
export const serviceOrigin = () => trimSlashes(serviceBaseUrl());

export async function request<T = unknown>(config: AxiosRequestConfig): Promise<ServiceReply<T>> {
  const r = await api.request<ServiceReply<T>>(config);
  return r.data;
}
