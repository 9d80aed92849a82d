// How failures become text: the reporter writes them to the console and the
// application log, the humaniser turns them into a short sub-text.
import { uiLogError } from "../ipc/commands";
import { errorText } from "../ipc/transport";
import { isDevMode } from "./devMode";
import i18n from "./index";

// Panel links carry the access token in their fragment: no URL fragment and
// no token value leaves the page in a log line.
export function redact(text: string): string {
  return text
    .replace(/([?&;\s]|^)(token=)[^&#;\s]*/gi, "$1$2")
    .replace(/\b([a-z][a-z0-9+.-]*:\/\/[^\s#]*)#\S*/gi, "$1");
}

// Errors of the service client carry this mark; their messages are the
// server's own or already translated, except the client's generic texts.
export const SERVICE_ERROR = Symbol.for("tamrix.serviceError");
export function isServiceError(e: unknown): boolean {
  return !!e && typeof e === "object" && (e as Record<symbol, unknown>)[SERVICE_ERROR] === true;
}

const GENERIC_SERVICE = [/^request failed with status code \d+$/, /^network error$/, /^timeout of .*exceeded$/, /^canceled$/];

export function reportError(scope: string, error: unknown) {
  const message = redact(errorText(error));
  try {
    console.error(`[${scope}]`, message);
    uiLogError(scope, message).catch(() => {});
  } catch {
    // Reporting never throws.
  }
}

export type HumanErrorClass = "kernelIdle" | "timeout" | "server" | "network";

export function classify(message: string): HumanErrorClass | null {
  const m = message.toLowerCase();
  if (m.includes("kernel state is") || m.includes("controller call refused")) return "kernelIdle";
  if (m.includes("timed out") || m.includes("timeout")) return "timeout";
  if (/status code 5\d\d/.test(m)) return "server";
  if (["network error", "connection refused", "connection reset", "dns error", "error sending request"].some((s) => m.includes(s)))
    return "network";
  return null;
}

// The sub-text for a failure, or undefined when nothing readable fits.
export function humanizeError(scope: string, error: unknown): string | undefined {
  reportError(scope, error);
  const message = redact(errorText(error));
  if (isDevMode()) return message;
  if (isServiceError(error)) {
    const m = message.trim().toLowerCase();
    if (!GENERIC_SERVICE.some((re) => re.test(m))) return message;
  }
  // The application's account of a TUN the engine could not start carries
  // the engine's reason, which is what the user can act on.
  const tun = /^kernel: (TUN mode could not start: [^]*)$/.exec(message);
  if (tun) return tun[1];
  const c = classify(message);
  return c ? i18n.t(`humanError.${c}`, { ns: "common" }) : undefined;
}
