// Every service call of the web UI, by the table of the service's routes.
import { currentLanguage } from "../i18n/index";
import { request } from "./client";
import type { DeviceFields } from "./device";
import type { Session } from "./store";

const P = "/api/v1/app/desktop";
type Device = DeviceFields | Record<string, never>;

export interface UserInfo {
  email: string;
  balance: number;
  commission_balance: number;
}
export interface DeviceRecord {
  device_uuid: string;
  name?: string | null;
  os?: string | null;
  platform?: string;
  app_version?: string | null;
  last_ip?: string | null;
  last_seen_at?: number | null;
  is_current?: boolean;
}

export const getGuestConfig = (signal?: AbortSignal) => request<Record<string, unknown>>({ method: "GET", url: `${P}/comm/config`, skipAuth: true, signal });
export const getLegal = (doc: "terms" | "privacy", lang = currentLanguage(), signal?: AbortSignal) =>
  request<{ content: string }>({ method: "GET", url: `${P}/comm/${doc}`, params: { lang }, skipAuth: true, signal });
export const login = (email: string, password: string, device: Device) =>
  request<Session>({ method: "POST", url: `${P}/auth/login`, data: { email, password, ...device }, skipAuth: true });
export const checkEmail = (email: string, signal?: AbortSignal) =>
  request<boolean>({ method: "GET", url: `${P}/auth/checkEmail`, params: { email }, skipAuth: true, signal });
export const sendEmailVerify = (email: string, captcha_data?: string) =>
  request<unknown>({ method: "POST", url: `${P}/auth/sendEmailVerify`, data: { email, captcha_data }, skipAuth: true });
export const register = (body: { email: string; password: string; email_code: string; invite_code?: string; captcha_data?: string }, device: Device) =>
  request<Session>({ method: "POST", url: `${P}/auth/register`, data: { ...body, ...device }, skipAuth: true });
export const forget = (email: string, password: string, email_code: string) =>
  request<unknown>({ method: "POST", url: `${P}/auth/forget`, data: { email, password, email_code }, skipAuth: true });
export const googleExchange = (r: { code: string; code_verifier: string; redirect_uri: string }, device: Device) =>
  request<Session>({ method: "POST", url: `${P}/auth/google/exchange`, data: { ...r, ...device }, skipAuth: true });
export const appleResult = (state: string, device: Device | null, signal?: AbortSignal) =>
  request<Session | null>({ method: "GET", url: `${P}/auth/apple/result`, params: { state, ...(device ?? {}) }, skipAuth: true, signal });
export const userInfo = () => request<UserInfo>({ method: "GET", url: `${P}/user/info` });
export const nodeRates = () => request<{ name?: unknown; display_rate?: unknown }[]>({ method: "GET", url: `${P}/user/server/fetch` });
export const logout = (session: Session) =>
  request<unknown>({
    method: "POST",
    url: `${P}/user/logout`,
    data: { refresh_token: session.refresh_token },
    headers: { Authorization: `Bearer ${session.access_token}` },
    skipAuth: true,
  });
export const userDevices = () => request<DeviceRecord[]>({ method: "GET", url: `${P}/user/devices` });
export const removeDevice = (device_uuid: string, proof?: { password?: string; email_code?: string }) =>
  request<unknown>({ method: "POST", url: `${P}/user/devices/delete`, data: { device_uuid, ...(proof ?? {}) } });
export const sendRemovalCode = () => request<unknown>({ method: "POST", url: `${P}/user/devices/send-verify`, data: {} });

export const APPLE_START_PATH = `${P}/auth/apple/start`;
export const TURNSTILE_PATH = `${P}/comm/turnstile`;

// Read-cache keys.
export const USER_INFO_KEY = "user-info";
export const USER_DEVICES_KEY = "user-devices";
export const NODE_RATES_KEY = "proxy-node-rates";
