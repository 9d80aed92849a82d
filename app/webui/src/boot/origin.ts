import { resolvePanelUrl } from "../ipc/commands";
import { errorText } from "../ipc/transport";
import { isServiceError } from "../i18n/errors";
import { setServiceBaseUrl } from "../session";

export type BootErrorKind = "network" | "server" | "unknown" | "panel";
export interface BootError {
  kind: BootErrorKind;
  detail: string;
}
export const BOOT_CODES: Record<BootErrorKind, string> = {
  network: "NET_UNREACHABLE",
  server: "SRV_FAULT",
  unknown: "UNKNOWN_ERR",
  panel: "PANEL_UNREACHABLE",
};

export interface ResolvedOrigin {
  url: string;
  index: number | null;
  total: number | null;
}

let last: ResolvedOrigin | null = null;
export const lastOrigin = () => last;
export const resetOriginForTests = () => void (last = null);

// "#index/total" for a candidate of the list, "fixed" for a fixed origin.
export function describeOrigin(o: ResolvedOrigin | null): string {
  if (!o) return "unresolved";
  if (typeof o.index !== "number" || typeof o.total !== "number") return "fixed";
  return `#${o.index}/${o.total}`;
}

export function isBootError(e: unknown): e is BootError {
  return !!e && typeof e === "object" && typeof (e as BootError).kind === "string" && typeof (e as BootError).detail === "string" && !(e instanceof Error);
}

// The service origin from the application; forced on retries, so that it
// probes again after its previous choice.
export async function resolveOrigin(force: boolean): Promise<ResolvedOrigin> {
  let r: ResolvedOrigin;
  try {
    r = await resolvePanelUrl(force);
  } catch (e) {
    throw { kind: "panel", detail: errorText(e) } satisfies BootError;
  }
  last = { url: r.url, index: r.index ?? null, total: r.total ?? null };
  console.info(`[BootGate] panel origin: ${describeOrigin(last)}${force ? " (re-probed)" : ""}`);
  setServiceBaseUrl(r.url);
  return last;
}

interface HttpLike {
  status?: number;
  code?: string;
  message?: string;
  response?: { status?: number };
  isAxiosError?: boolean;
}

// A failure of the guest configuration request as a boot error.
export function classifyBootFailure(e: unknown): BootError {
  if (isBootError(e)) return { kind: e.kind, detail: e.detail };
  const h = (e && typeof e === "object" ? e : {}) as HttpLike;
  const message = errorText(e);
  if (isServiceError(e) || h.isAxiosError) {
    const status = h.response?.status ?? h.status;
    if (typeof status !== "number" || status === 0) return { kind: "network", detail: h.code ? `${h.code} · ${message}` : message };
    if (status >= 500) return { kind: "server", detail: `HTTP ${status}${message ? ` · ${message}` : ""}` };
  }
  return { kind: "unknown", detail: message };
}

// The error as held by the gate: every kind but panel names the origin.
export function withOrigin(e: BootError): BootError {
  return e.kind === "panel" ? e : { kind: e.kind, detail: `${e.detail} · panel=${describeOrigin(last)}` };
}
