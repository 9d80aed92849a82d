// The device identity every sign-in and refresh carries. The web view's
// scheme is not a secure context, so crypto.randomUUID may be missing: the
// id is built from crypto.getRandomValues.
import { deviceMeta as fetchDeviceMeta } from "../ipc/commands";

export const DEVICE_ID_KEY = "veltrane.device_id";

// A random version-4 UUID in its lower-case text form.
export function uuidV4(random: (b: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const b = random(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// Kept in local storage; without it every call makes a fresh one.
export function deviceId(): string {
  try {
    const stored = localStorage.getItem(DEVICE_ID_KEY);
    if (stored && UUID_RE.test(stored)) return stored;
    const id = uuidV4();
    localStorage.setItem(DEVICE_ID_KEY, id);
    return id;
  } catch {
    return uuidV4();
  }
}

export interface DeviceMeta {
  hostname: string;
  os: string;
  app_version: string;
}

// Fetched once for the page; a failed fetch is not kept.
let meta: Promise<DeviceMeta> | null = null;
export function deviceMeta(): Promise<DeviceMeta> {
  if (!meta) {
    const p = fetchDeviceMeta();
    meta = p;
    p.catch(() => {
      if (meta === p) meta = null;
    });
  }
  return meta;
}

export interface DeviceFields {
  device_uuid: string;
  device_name: string;
  platform: "desktop";
  os: string;
  app_version: string;
}

export async function deviceFields(): Promise<DeviceFields> {
  const m = await deviceMeta();
  return { device_uuid: deviceId(), device_name: m.hostname, platform: "desktop", os: m.os, app_version: m.app_version };
}

// Tests start without the page's cached metadata.
export function resetDeviceMeta() {
  meta = null;
}
