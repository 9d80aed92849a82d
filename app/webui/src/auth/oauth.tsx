// Google and Apple sign-in: both run in the system browser. Google's code
// comes back through the application; Apple's session is polled from the
// service by a random state.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { realClock, type Clock } from "../feedback/clock";
import { appleOauthOpen, googleOauthAuthorize } from "../ipc/commands";
import { deviceLimitOf, errorCode, serviceOrigin } from "../session/client";
import { deviceFields, uuidV4 } from "../session/device";
import { appleResult, APPLE_START_PATH, googleExchange } from "../session/service";
import type { Session } from "../session/store";
import type { SignInError } from "./logic";

export const APPLE_WAIT_MS = 300000;
export const APPLE_POLL_MS = 3000;

export type Provider = "google" | "apple" | null;

class Aborted extends Error {
  constructor() {
    super("aborted");
  }
}

// A random state: the platform's UUID, else 32 random hex digits.
export function newState(): string {
  try {
    if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  } catch {
    // Not in this context.
  }
  return uuidV4().replace(/-/g, "");
}

function abortableSleep(clock: Clock, ms: number, signal: AbortSignal) {
  return new Promise<void>((resolve, reject) => {
    if (signal.aborted) return reject(new Aborted());
    const h = clock.setTimeout(() => {
      signal.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clock.clearTimeout(h);
      reject(new Aborted());
    };
    signal.addEventListener("abort", onAbort, { once: true });
  });
}

function errorOf(e: unknown, fallback: string, ownMessage: boolean): SignInError {
  const code = errorCode(e);
  const msg = e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string" ? (e as { message: string }).message : "";
  // A command failure keeps the fallback; a service reply its message.
  const message = (ownMessage || code !== undefined || isServiceReply(e)) && msg ? msg : fallback;
  return { code, message, ...(deviceLimitOf(e) ?? {}) };
}
const isServiceReply = (e: unknown) => !!e && typeof e === "object" && "isAxiosError" in e;

export interface OAuthOptions {
  googleClientId?: string;
  appleClientId?: string;
  busy: boolean;
  onSession: (s: Session) => Promise<void>;
  setError: (e: SignInError | null) => void;
  clock?: Clock;
}

export function useOAuth({ googleClientId, appleClientId, busy, onSession, setError, clock = realClock }: OAuthOptions) {
  const { t } = useTranslation("auth");
  const [provider, setProvider] = useState<Provider>(null);
  const inProgress = useRef<Provider>(null);
  const present = useRef(true);
  const finished = useRef(false);
  const appleWait = useRef<AbortController | null>(null);
  useEffect(() => {
    present.current = true;
    return () => {
      present.current = false;
      appleWait.current?.abort();
    };
  }, []);
  const begin = (p: Provider) => {
    inProgress.current = p;
    setProvider(p);
  };
  const end = () => {
    inProgress.current = null;
    setProvider(null);
  };

  const google = useCallback(async () => {
    if (inProgress.current || busy || !googleClientId) return;
    begin("google");
    setError(null);
    try {
      const r = (await googleOauthAuthorize(googleClientId)) as { code: string; code_verifier: string; redirect_uri: string };
      if (!present.current) return;
      const device = await deviceFields();
      const reply = await googleExchange({ code: r.code, code_verifier: r.code_verifier, redirect_uri: r.redirect_uri }, device);
      if (!present.current) return;
      finished.current = true;
      await onSession(reply.data);
    } catch (e) {
      if (!present.current || finished.current) return;
      setError(errorOf(e, t("oauth.googleFailed"), false));
      end();
    }
  }, [busy, googleClientId, onSession, setError, t]);

  const apple = useCallback(async () => {
    if (inProgress.current || busy || !appleClientId) return;
    appleWait.current?.abort();
    const wait = new AbortController();
    appleWait.current = wait;
    begin("apple");
    setError(null);
    try {
      const state = newState();
      await appleOauthOpen(`${serviceOrigin()}${APPLE_START_PATH}?state=${encodeURIComponent(state)}`);
      const startedAt = clock.now();
      while (clock.now() - startedAt < APPLE_WAIT_MS) {
        if (wait.signal.aborted) throw new Aborted();
        if (!present.current) return;
        let device = null;
        try {
          device = await deviceFields();
        } catch {
          device = null;
        }
        const reply = await appleResult(state, device, wait.signal);
        if (reply && reply.data) {
          if (!present.current) return;
          finished.current = true;
          await onSession(reply.data);
          return;
        }
        await abortableSleep(clock, APPLE_POLL_MS, wait.signal);
      }
      throw new Error("timeout");
    } catch (e) {
      if (wait.signal.aborted || e instanceof Aborted || !present.current || finished.current) return;
      setError(errorOf(e, t("oauth.appleFailed"), true));
      end();
    }
  }, [appleClientId, busy, clock, onSession, setError, t]);

  return { provider, google, apple, hasGoogle: !!googleClientId, hasApple: !!appleClientId };
}

const Spinner = () => <span className="auth-spinner" aria-hidden />;

export function ProviderButtons({ oauth, busy }: { oauth: ReturnType<typeof useOAuth>; busy: boolean }) {
  const { t } = useTranslation("auth");
  if (!oauth.hasGoogle && !oauth.hasApple) return null;
  const button = (p: "google" | "apple", label: string, run: () => void) => {
    const mine = oauth.provider === p;
    const disabled = busy || mine || !!oauth.provider;
    return (
      <button type="button" className={`auth-provider${disabled && !mine ? " dim" : ""}`} disabled={disabled} onClick={run} data-provider={p}>
        {mine ? <Spinner /> : <span className={`auth-provider-mark ${p}`} aria-hidden />}
        {label}
      </button>
    );
  };
  return (
    <>
      <div className="auth-divider">{t("oauth.or")}</div>
      <div className="auth-providers">
        {oauth.hasGoogle && button("google", t("oauth.google"), () => void oauth.google())}
        {oauth.hasApple && button("apple", t("oauth.apple"), () => void oauth.apple())}
      </div>
    </>
  );
}
