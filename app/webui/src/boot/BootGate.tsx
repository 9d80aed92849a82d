import { useCallback, useEffect, useRef, useState } from "react";
import { realClock, sleep, type Clock } from "../feedback/clock";
import { AuthEvents } from "../ipc/events";
import { subscribe } from "../ipc/listen";
import {
  AuthGate,
  fetchGuestConfig,
  GuestConfigProvider,
  registerGuestConfigReset,
  runtimeShutdown,
  sessionStore,
  waitForSignOutWork,
  type GuestConfig,
} from "../session";
import { BootScreen } from "./BootScreen";
import { readCachedGuestConfig, removeCachedGuestConfig, writeCachedGuestConfig } from "./guestCache";
import { classifyBootFailure, resolveOrigin, withOrigin, type BootError } from "./origin";
import { lightweightResume, sessionResumeBootstrap } from "./resume";
import { createRetryLoop, type RetryLoop } from "./retryLoop";

export const MIN_DISPLAY_MS = 1500;
export const RECOVERY_AFTER_MS = 15000;

interface WorkResult {
  config: GuestConfig;
  resumed: boolean;
}

// Opens only once it holds a guest configuration; until then the boot
// screen, with its retry loop and recovery actions.
export function BootGate({ clock = realClock }: { clock?: Clock }) {
  const [phase, setPhase] = useState<"loading" | "ready">("loading");
  const [error, setError] = useState<BootError | null>(null);
  const [retrying, setRetrying] = useState(false);
  const [resumeSession, setResumeSession] = useState(false);
  const [showRecovery, setShowRecovery] = useState(false);
  const [config, setConfig] = useState<GuestConfig | null>(null);

  const alive = useRef(false);
  const ready = useRef(false);
  const generation = useRef(0);
  const work = useRef<Promise<WorkResult> | null>(null);
  const loop = useRef<RetryLoop | null>(null);
  const recoveryTimer = useRef<unknown>(null);

  const hold = useCallback((c: GuestConfig) => {
    setConfig(c);
    writeCachedGuestConfig(c);
  }, []);

  const open = useCallback(
    (c: GuestConfig) => {
      ready.current = true;
      if (recoveryTimer.current !== null) clock.clearTimeout(recoveryTimer.current);
      recoveryTimer.current = null;
      hold(c);
      setError(null);
      setPhase("ready");
    },
    [clock, hold],
  );

  const runResumeBootstrap = useCallback(() => {
    void sessionResumeBootstrap().then(() => {
      if (alive.current) setResumeSession(sessionStore.usable());
    });
  }, []);

  // One run of the work however many attempts ask for it.
  const sharedWork = useCallback((isRetry: boolean): Promise<WorkResult> => {
    work.current ??= (async () => {
      await waitForSignOutWork();
      await sessionStore.hydrate();
      const gen = sessionStore.generation();
      generation.current = gen;
      if (alive.current) setResumeSession(sessionStore.usable());
      const resumed = await lightweightResume(gen);
      if (resumed) return { config: resumed, resumed: true };
      await resolveOrigin(isRetry);
      return { config: await fetchGuestConfig(), resumed: false };
    })().finally(() => {
      work.current = null;
    });
    return work.current;
  }, []);

  const attempt = useCallback(
    async (token: { alive: boolean }, isRetry: boolean): Promise<boolean> => {
      if (!token.alive || ready.current) return true;
      setRetrying(true);
      const minDisplay = isRetry ? null : sleep(clock, MIN_DISPLAY_MS);
      let result: WorkResult | null = null;
      let failure: unknown = null;
      try {
        result = await sharedWork(isRetry);
      } catch (e) {
        failure = e;
      }
      if (!result?.resumed && minDisplay) await minDisplay;
      // A started attempt is not cancelled by unmount; its result is dropped.
      if (!token.alive || ready.current) return true;
      if (!result?.resumed && (!isRetry || result)) runResumeBootstrap();
      setRetrying(false);
      if (!result) {
        setError(withOrigin(classifyBootFailure(failure)));
        return false;
      }
      open(result.config);
      if (result.resumed) {
        const gen = generation.current;
        resolveOrigin(false)
          .then(() => fetchGuestConfig())
          .then((fresh) => {
            if (sessionStore.generation() === gen && sessionStore.usable()) hold(fresh);
          })
          .catch((e) => console.warn("[BootGate] background config refresh failed:", e));
      }
      return true;
    },
    [clock, sharedWork, runResumeBootstrap, open, hold],
  );

  useEffect(() => {
    alive.current = true;
    const token = { alive: true };
    registerGuestConfigReset(async () => {
      removeCachedGuestConfig();
      try {
        const c = await fetchGuestConfig();
        if (alive.current) hold(c);
        else writeCachedGuestConfig(c);
      } catch {
        // The next sign-in screen works without it.
      }
    });
    const offExpired = subscribe(AuthEvents.expired, () => {
      if (ready.current || sessionStore.generation() !== generation.current) return;
      void runtimeShutdown("revoked");
      removeCachedGuestConfig();
      setResumeSession(false);
    });
    if (!ready.current) recoveryTimer.current = clock.setTimeout(() => alive.current && setShowRecovery(true), RECOVERY_AFTER_MS);
    const l = createRetryLoop((isRetry) => attempt(token, isRetry), clock);
    loop.current = l;
    void l.start();
    const online = () => void l.retry();
    window.addEventListener("online", online);
    return () => {
      alive.current = false;
      token.alive = false;
      l.stop();
      loop.current = null;
      if (recoveryTimer.current !== null) clock.clearTimeout(recoveryTimer.current);
      recoveryTimer.current = null;
      offExpired();
      window.removeEventListener("online", online);
    };
  }, [attempt, clock, hold]);

  const cached = phase === "loading" ? readCachedGuestConfig() : null;
  const offlineOffered = phase === "loading" && resumeSession && sessionStore.usable() && cached !== null;

  const continueOffline = async () => {
    const gen = sessionStore.generation();
    await waitForSignOutWork();
    await sessionStore.hydrate();
    if (!alive.current || ready.current || sessionStore.generation() !== gen) return;
    const c = readCachedGuestConfig();
    if (!sessionStore.usable() || !c) {
      setResumeSession(false);
      return;
    }
    loop.current?.stop();
    runResumeBootstrap();
    open(c);
  };

  if (phase === "ready" && config) {
    return (
      <GuestConfigProvider config={config}>
        <AuthGate />
      </GuestConfigProvider>
    );
  }
  return (
    <BootScreen
      error={error}
      resumeSession={resumeSession}
      showRecovery={showRecovery}
      retrying={retrying}
      offlineOffered={offlineOffered}
      onRetry={() => void loop.current?.retry()}
      onContinueOffline={() => void continueOffline()}
    />
  );
}
