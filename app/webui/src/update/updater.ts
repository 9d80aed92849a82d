// The shell's updater as the page reaches it: check, download with
// progress on a channel of its own, install, and freeing the held bytes.
import { withTimeout } from "../ipc/timeout";
import { client } from "../ipc/transport";

export interface Update {
  rid: number;
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

export const CHECK_TIMEOUT_MS = 15000;

export async function checkUpdate(): Promise<Update | null> {
  const u = await withTimeout(client().invoke<Update | null>("plugin:updater|check", { timeout: CHECK_TIMEOUT_MS }), CHECK_TIMEOUT_MS, "update check");
  return u && typeof u.rid === "number" && typeof u.version === "string" ? u : null;
}

const channelName = () => {
  const b = new Uint8Array(8);
  crypto.getRandomValues(b);
  return `__CHANNEL__:${[...b].map((x) => x.toString(16).padStart(2, "0")).join("")}`;
};

// The download's events come on a name only this call listens to.
export async function downloadUpdate(rid: number, onEvent: (e: DownloadEvent) => void): Promise<void> {
  const name = channelName();
  const off = await client().listen<DownloadEvent>(name, (e) => onEvent(e.payload));
  try {
    await client().invoke("plugin:updater|download", { rid, onEvent: name });
  } finally {
    await off().catch(() => {});
  }
}

export const installUpdate = (rid: number) => client().invoke<null>("plugin:updater|install", { rid });
export const closeResource = (rid: number) => client().invoke<null>("plugin:resources|close", { rid });
export const restartProcess = () => client().invoke<null>("plugin:process|restart");
