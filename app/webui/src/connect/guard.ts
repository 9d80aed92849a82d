import { useCallback, useRef } from "react";
import { useTranslation } from "react-i18next";
import { useConfirm } from "../feedback/confirm";
import { useToast } from "../feedback/toast";
import { humanizeError } from "../i18n/errors";
import {
  restartAsAdmin,
  subscriptionPrecheck,
  subscriptionRefresh,
  takeoverApply,
  takeoverClear,
  takeoverGetSession,
  takeoverSwitch,
  tunGrant,
  tunNeedsElevation,
  tunNeedsGrant,
} from "../ipc/commands";
import { useAppState, type AppState } from "../state/appState";
import { confirmSubscriptionGate } from "../subscription/handlers";
import { connectFlags, isActiveSession } from "./flags";
import { waitForKernelReady } from "./waitKernel";

const yes = (p: Promise<boolean>) => p.then((v) => v === true).catch(() => false);

// The two administrator questions of the TUN road, shared by the toggle and
// the switch. "stop" ends the caller's road; "granted" means tun_grant ran.
function useTunPermission() {
  const { t } = useTranslation("notices");
  const confirm = useConfirm();
  const toast = useToast();
  const deps = useRef({ t, confirm, toast });
  deps.current = { t, confirm, toast };
  return useCallback(async (kind: string, scope: "connect" | "takeover"): Promise<"go" | "granted" | "stop"> => {
    const { t, confirm, toast } = deps.current;
    if ((await yes(tunNeedsElevation())) && kind === "tun") {
      const ok = await confirm<boolean>({
        title: t("elevation.title"),
        message: t("elevation.message"),
        confirmText: t("elevation.confirm"),
        cancelText: t("elevation.cancel"),
        danger: false,
      });
      if (ok) {
        try {
          await restartAsAdmin();
        } catch (e) {
          toast.error(t("elevation.failed"), humanizeError(`${scope}.elevate`, e));
        }
      }
      return "stop";
    }
    if ((await yes(tunNeedsGrant())) && kind === "tun") {
      const ok = await confirm<boolean>({
        title: t("tunGrant.title"),
        message: t("tunGrant.message"),
        confirmText: t("tunGrant.confirm"),
        cancelText: t("tunGrant.cancel"),
        danger: false,
      });
      if (!ok) return "stop";
      try {
        await tunGrant();
      } catch (e) {
        toast.error(t("tunGrant.failed"), humanizeError(`${scope}.tunGrant`, e));
        return "stop";
      }
      return "granted";
    }
    return "go";
  }, []);
}

// The connect toggle: disconnects when connected, connects otherwise. Every
// caller shares one running flag, so repeated triggers are dropped.
export function useConnectGuard(): () => Promise<void> {
  const { t } = useTranslation("notices");
  const { state, actions } = useAppState();
  const toast = useToast();
  const confirm = useConfirm();
  const permission = useTunPermission();
  const latest = useRef<AppState>(state);
  latest.current = state;
  const deps = useRef({ t, toast, confirm, actions, permission });
  deps.current = { t, toast, confirm, actions, permission };

  return useCallback(async () => {
    const s = latest.current;
    if (s.switchingTo || connectFlags.switching || connectFlags.toggling) return;
    connectFlags.toggling = true;
    const { t, toast, confirm, actions, permission } = deps.current;
    try {
      if (s.connected) {
        actions.setConnecting(true);
        try {
          await takeoverClear(s.takeover, true);
          actions.endConnection();
        } catch (e) {
          const sub = humanizeError("connect.disconnect", e);
          toast.error(t("proxy.disconnectFailed"), sub ? `${sub} · ${t("proxy.manualClearHint")}` : t("proxy.manualClearHint"));
        } finally {
          actions.setConnecting(false);
        }
        return;
      }
      const kind = s.takeover;
      if ((await permission(kind, "connect")) === "stop") return;

      actions.setConnecting(true);
      try {
        try {
          await subscriptionRefresh();
        } catch (e) {
          console.warn("[useConnectGuard] refresh failed, falling through to precheck:", e);
        }
        let allowed = true;
        try {
          const p = (await subscriptionPrecheck()) as { ok?: boolean; reason?: string | null } | null;
          if (p?.ok !== true) {
            allowed = false;
            actions.setConnecting(false);
            await confirmSubscriptionGate(confirm, t, p?.reason || "other", () => actions.setRoute("profiles"));
          }
        } catch (e) {
          console.warn("[useConnectGuard] precheck failed, allowing connect:", e);
        }
        if (!allowed) return;
        try {
          await waitForKernelReady(t);
          const session = await takeoverApply(kind);
          if (!isActiveSession(session)) throw new Error("takeover_apply returned no active session");
          actions.setConnected(session);
        } catch (e) {
          toast.error(t("proxy.enableFailed"), humanizeError("connect.enable", e));
        }
      } finally {
        actions.setConnecting(false);
      }
    } finally {
      connectFlags.toggling = false;
    }
  }, []);
}

// Picks the takeover kind: stored for the next connect while disconnected,
// switched in place while connected.
export function useTakeoverSwitch(): { switchingTo: string | null; pick: (kind: string) => Promise<void> } {
  const { t } = useTranslation("notices");
  const { state, actions } = useAppState();
  const toast = useToast();
  const permission = useTunPermission();
  const own = useRef(false);
  const latest = useRef<AppState>(state);
  latest.current = state;
  const deps = useRef({ t, toast, actions, permission });
  deps.current = { t, toast, actions, permission };

  const pick = useCallback(async (kind: string) => {
    const s = latest.current;
    if (own.current || connectFlags.switching || connectFlags.toggling || kind === s.takeover) return;
    const { t, toast, actions, permission } = deps.current;
    if (!s.connected) {
      actions.setTakeover(kind);
      return;
    }
    own.current = true;
    connectFlags.switching = true;
    try {
      const allowed = await permission(kind, "takeover");
      if (allowed === "stop") return;
      actions.setSwitchingTo(kind);
      try {
        if (allowed === "granted") await waitForKernelReady(t);
        await takeoverSwitch(s.takeover, kind);
        actions.setTakeover(kind);
      } catch (e) {
        toast.error(t("takeover.switchFailed"), humanizeError("takeover.switch", e));
        try {
          const session = await takeoverGetSession();
          if (isActiveSession(session)) actions.setConnected(session);
          else if (!session?.takeover || session.takeover === "none") {
            actions.setDisconnected();
            actions.setTakeover(kind);
          } else console.warn("[useTakeoverSwitch] active session missing start time; retaining connection state");
        } catch (e2) {
          console.warn("[useTakeoverSwitch] session reconciliation failed; retaining connection state:", e2);
        }
      }
    } finally {
      actions.setSwitchingTo(null);
      own.current = false;
      connectFlags.switching = false;
    }
  }, []);
  return { switchingTo: state.switchingTo, pick };
}
