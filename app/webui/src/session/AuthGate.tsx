// The session gate: the sign-in screens or the shell, the hand-over of a
// fresh session to the application, and every kind of sign-out.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useSWRConfig } from "swr";
import { AuthScreen } from "../auth/AuthScreen";
import { realClock, sleep, type Clock } from "../feedback/clock";
import { useToast } from "../feedback/toast";
import { configBootstrap, kernelStart, subscriptionBootstrap } from "../ipc/commands";
import { AuthEvents, SessionEvents } from "../ipc/events";
import { useListen } from "../ipc/listen";
import { errorText } from "../ipc/transport";
import { Shell } from "../shell/Shell";
import { signOutEntry } from "../shell/registry";
import { isUsable, type Snapshot } from "../subscription/derived";
import { setSnapshot } from "../subscription/store";
import { deviceId } from "./device";
import { SessionOverlay, type OverlayState } from "./Overlay";
import { logout, userDevices, userInfo, USER_DEVICES_KEY, USER_INFO_KEY } from "./service";
import { runtimeShutdown, waitForSignOutWork } from "./shutdown";
import { sessionStore, type Notice, type Session } from "./store";

export type SignOutCause = "logout" | "auth-expired" | "device-revoked";
export type HandOver = (session: Session) => Promise<void>;

// The boot gate's guest-configuration reset, run at every sign-out.
let guestConfigReset: (() => void) | null = null;
export function registerGuestConfigReset(fn: (() => void) | null) {
  guestConfigReset = fn;
  return () => {
    if (guestConfigReset === fn) guestConfigReset = null;
  };
}

const HIDDEN: OverlayState = { visible: false, opaque: false, direction: "in", status: "" };
const HANDOVER_LIMIT_MS = 6000;

export interface AuthGateProps {
  clock?: Clock;
  // What signed-in and signed-out show; the shell and the sign-in screens
  // unless a test puts something else in.
  shell?: ReactNode;
  signIn?: (handOver: HandOver) => ReactNode;
}

export function AuthGate({ clock = realClock, shell, signIn }: AuthGateProps) {
  const { t } = useTranslation("common");
  const { t: ta } = useTranslation("auth");
  const toast = useToast();
  const { mutate } = useSWRConfig();
  const [signedIn, setSignedIn] = useState(() => sessionStore.usable());
  const [overlay, setOverlay] = useState<OverlayState>(HIDDEN);
  const attempt = useRef(0);
  const timers = useRef<unknown[]>([]);
  const mounted = useRef(true);
  const signedInFlag = useRef(signedIn);

  useEffect(() => {
    signedInFlag.current = signedIn;
  }, [signedIn]);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      for (const h of timers.current) clock.clearTimeout(h);
    };
  }, [clock]);

  const cancelTimers = useCallback(() => {
    for (const h of timers.current) clock.clearTimeout(h);
    timers.current = [];
  }, [clock]);
  const later = useCallback((ms: number, fn: () => void) => void timers.current.push(clock.setTimeout(fn, ms)), [clock]);

  const dropUserReads = useCallback(
    () => void mutate((k) => k === USER_INFO_KEY || k === USER_DEVICES_KEY, undefined, { revalidate: false }),
    [mutate],
  );

  const handOver = useCallback<HandOver>(
    async (session) => {
      await waitForSignOutWork();
      try {
        await sessionStore.set(session);
      } catch (e) {
        const text = t("errors.storageUnavailable");
        try {
          window.alert(text);
        } catch {
          // No alert in this page.
        }
        console.error("[AuthGate] setSession failed:", errorText(e));
        throw new Error(text);
      }
      const n = ++attempt.current;
      const current = () => mounted.current && attempt.current === n;
      cancelTimers();
      setOverlay({ visible: true, opaque: true, direction: "in", status: "connecting" });
      const status = (s: string) => current() && setOverlay((o) => ({ ...o, status: s }));
      const work = (async () => {
        await sleep(clock, 300);
        if (!current()) return;
        status("verifying");
        const snap = (await subscriptionBootstrap(true)) as Snapshot;
        if (!current()) return;
        setSnapshot(snap);
        const warm = (key: string, fetch: () => Promise<{ data: unknown }>) =>
          mutate(
            key,
            fetch().then((r) => {
              if (!current()) throw new Error("stale sign-in generation");
              return r.data;
            }),
            { revalidate: false },
          ).catch(() => {});
        await Promise.all([warm(USER_INFO_KEY, userInfo), warm(USER_DEVICES_KEY, userDevices)]);
        if (!current()) return;
        status("syncing");
        if (isUsable(snap?.data)) {
          await configBootstrap();
          if (!current()) return;
          kernelStart().catch((e) => console.error("[AuthGate] kernelStart failed (non-fatal):", errorText(e)));
        } else {
          await sleep(clock, 350);
        }
      })().catch(() => {});
      await Promise.race([work, sleep(clock, HANDOVER_LIMIT_MS)]);
      if (!current()) return;
      setSignedIn(true);
      later(500, () => current() && setOverlay((o) => ({ ...o, opaque: false })));
      later(1200, () => current() && setOverlay(HIDDEN));
    },
    [cancelTimers, clock, later, mutate, t],
  );

  const signOut = useCallback(
    (cause: SignOutCause, notice: Notice = cause === "auth-expired" ? "expired" : null) => {
      const n = ++attempt.current;
      // The signed-in period ends here: an auth:expired that the service's
      // sign-out itself brings about (the application's own calls now get
      // 401) does not sign out a second time.
      signedInFlag.current = false;
      const held = sessionStore.current();
      if (cause === "logout" && held) logout(held).catch(() => {});
      const commit = () => {
        void runtimeShutdown(notice, {
          onClearFailed: cause === "logout" ? () => toast.error(ta("signOut.clearFailed"), ta("signOut.clearFailedSub")) : undefined,
        });
        setSignedIn(false);
        guestConfigReset?.();
        dropUserReads();
      };
      if (cause !== "logout") {
        cancelTimers();
        setOverlay(HIDDEN);
        commit();
        return;
      }
      const current = () => mounted.current && attempt.current === n;
      cancelTimers();
      setOverlay({ visible: true, opaque: false, direction: "out", status: "signing-out" });
      later(16, () => current() && setOverlay((o) => ({ ...o, opaque: true })));
      later(500, () => current() && setOverlay((o) => ({ ...o, status: "clearing" })));
      later(900, () => current() && commit());
      later(1050, () => current() && setOverlay((o) => ({ ...o, status: "signed-out" })));
      later(1700, () => current() && setOverlay((o) => ({ ...o, opaque: false })));
      later(2400, () => current() && setOverlay(HIDDEN));
    },
    [cancelTimers, dropUserReads, later, ta, toast],
  );

  // A forced sign-out acts once per signed-in period.
  const expired = useCallback(
    (notice: Notice = "expired") => {
      if (!signedInFlag.current) return;
      signedInFlag.current = false;
      signOut("auth-expired", notice);
    },
    [signOut],
  );
  useEffect(() => sessionStore.setSignOutHook(expired), [expired]);
  useListen(AuthEvents.expired, () => expired());
  useListen<string>(SessionEvents.revoked, (id) => {
    if (typeof id === "string" && id === deviceId()) signOut("device-revoked");
  });

  useEffect(() => {
    const entry = (byUser: boolean) => signOut(byUser ? "logout" : "auth-expired");
    signOutEntry.set(entry);
    return () => {
      if (signOutEntry.get() === entry) signOutEntry.set(null);
    };
  }, [signOut]);

  return (
    <>
      {signedIn ? (shell ?? <Shell />) : signIn ? signIn(handOver) : <AuthScreen onSignIn={handOver} />}
      <SessionOverlay state={overlay} />
    </>
  );
}
