// What the shell mounts for the subscription: the invalidation dialog, the
// push toasts, user-information refresh, the running-state sync, the engine
// restart on restore; and the connect gate's dialog.
import { useEffect, useRef, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { useSWRConfig } from "swr";
import { useConfirm, type Confirm } from "../feedback/confirm";
import { useToast } from "../feedback/toast";
import { kernelStart, realtimePushConnected, subscriptionSetKernelRunning, takeoverClear } from "../ipc/commands";
import { PushEvents, SubEvents, UserEvents } from "../ipc/events";
import { useListen } from "../ipc/listen";
import { errorText } from "../ipc/transport";
import { useAppActions, useAppState } from "../state/appState";
import { subscriptionBlocked } from "../shell/registry";
import { gateOpen, suspensionEnd } from "./derived";
import { useSubscription } from "./store";

type T = (key: string, vars?: Record<string, unknown>) => string;
export const GATE_REASONS = ["no-subscription", "suspended", "expired", "traffic-depleted", "other", "unconfirmed"] as const;
export const INVALIDATED_REASONS = ["no-subscription", "expired", "traffic-depleted", "other", "suspended"] as const;

// The precheck's refusal: confirming goes to the Subscription view.
export async function confirmSubscriptionGate(confirm: Confirm, t: T, reason: string | null | undefined, goPlans: () => void) {
  const r = (GATE_REASONS as readonly string[]).includes(reason ?? "") ? reason! : "other";
  const ok = await confirm<boolean>({
    title: t(`subscription.gate.${r}.title`),
    message: t(`subscription.gate.${r}.message`),
    confirmText: t(`subscription.gate.${r}.confirm`),
    cancelText: t("subscription.cancel"),
    danger: false,
    confirmValue: true,
    cancelValue: false,
  });
  if (ok) goPlans();
  return ok;
}

export function suspensionMessage(t: T, connected: boolean, recoveryAt: number | null | undefined, nowMs = Date.now()) {
  const end = suspensionEnd(recoveryAt, nowMs);
  const p = "subscription.suspension";
  let recoveryLine = "";
  if (end?.kind === "permanent") recoveryLine = t(`${p}.permanent`);
  else if (end?.kind === "soon") recoveryLine = t(`${p}.soon`);
  else if (end) recoveryLine = t(`${p}.${end.kind}`, { count: end.count });
  return t(`${p}.message`, { connTail: connected ? t(`${p}.connTail`) : "", recoveryLine });
}

export function invalidationTexts(t: T, reason: string, connected: boolean, recoveryAt?: number | null, nowMs?: number) {
  const r = (INVALIDATED_REASONS as readonly string[]).includes(reason) ? reason : "other";
  const p = `subscription.invalidated.${r}`;
  return {
    toastTitle: t(`${p}.toast`),
    toastSub: t(`${p}.toastSub`),
    title: t(`${p}.title`),
    message: r === "suspended" ? suspensionMessage(t, connected, recoveryAt, nowMs) : t(`${p}.${connected ? "connected" : "idle"}`),
  };
}

export function useSubscriptionInvalidatedHandler() {
  const { t } = useTranslation("notices");
  const { state } = useAppState();
  const actions = useAppActions();
  const toast = useToast();
  const confirm = useConfirm();
  const latest = useRef(state);
  latest.current = state;
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  useListen<{ reason?: string; recovery_at?: number | null }>(SubEvents.invalidated, async (p) => {
    const connected = latest.current.connected;
    const texts = invalidationTexts(t, p?.reason ?? "other", connected, p?.recovery_at);
    if (connected) {
      try {
        await takeoverClear(latest.current.takeover);
      } catch (e) {
        console.error("[useSubscriptionInvalidatedHandler] takeoverClear failed:", errorText(e));
      }
      if (!alive.current) return;
      actions.setDisconnected();
    }
    toast.warn(texts.toastTitle, texts.toastSub);
    const ok = await confirm<boolean>({
      title: texts.title,
      message: texts.message,
      confirmText: t("subscription.goPlans"),
      cancelText: t("subscription.later"),
      danger: false,
      confirmValue: true,
      cancelValue: false,
    });
    if (ok && alive.current) actions.setRoute("profiles");
  });
}

export function useUserInfoRefresh() {
  const { mutate } = useSWRConfig();
  useListen(UserEvents.infoChanged, () => void mutate((k) => typeof k === "string" && k.startsWith("user-info")));
}

export function usePushToasts() {
  const { t } = useTranslation("notices");
  const toast = useToast();
  useListen(SubEvents.restored, () => toast.push({ kind: "success", message: t("subscription.push.restored"), sub: t("subscription.push.restoredSub"), duration: 5000 }));
  useListen(SubEvents.pushUpdated, () => toast.push({ kind: "success", message: t("subscription.push.updated"), sub: t("subscription.push.updatedSub"), duration: 5000 }));
  useListen(UserEvents.infoChanged, () => toast.push({ kind: "info", message: t("subscription.push.balance"), sub: t("subscription.push.balanceSub"), duration: 5000 }));
}

export function useKernelRunningSync() {
  const { state } = useAppState();
  useEffect(() => {
    subscriptionSetKernelRunning(state.connected).catch((e) => console.error("[useKernelRunningSync] set_kernel_running failed:", errorText(e)));
  }, [state.connected]);
}

export function useKernelAutoRestart() {
  useListen(SubEvents.restored, () => {
    kernelStart().catch((e) => console.error("[useKernelAutoRestart] kernelStart after sub:restored failed:", errorText(e)));
  });
}

// The sidebar hides its badges while the gate is closed.
export function useSubscriptionGateSlot() {
  const { sub, isLoading } = useSubscription();
  const blocked = !gateOpen(isLoading, sub);
  useEffect(() => subscriptionBlocked.set(blocked), [blocked]);
}

// In the shell's order.
export function useSubscriptionShellHooks() {
  useSubscriptionInvalidatedHandler();
  useUserInfoRefresh();
  usePushToasts();
  useKernelRunningSync();
  useKernelAutoRestart();
  useSubscriptionGateSlot();
}

let pushed = false;
let pushStarted = false;
const pushListeners = new Set<() => void>();
function setPushed(v: boolean) {
  pushed = v;
  for (const l of [...pushListeners]) l();
}
export function usePushConnected() {
  useEffect(() => {
    if (pushStarted) return;
    pushStarted = true;
    realtimePushConnected()
      .then((v) => setPushed(v === true))
      .catch((e) => console.debug("[usePushConnected] initial read failed:", errorText(e)));
  }, []);
  useListen<boolean>(PushEvents.connected, (v) => setPushed(v === true));
  return useSyncExternalStore(
    (fn) => {
      pushListeners.add(fn);
      return () => void pushListeners.delete(fn);
    },
    () => pushed,
  );
}

export function PushIndicator() {
  const { t } = useTranslation("notices");
  const on = usePushConnected();
  return (
    <span className={`push-pill${on ? " on" : ""}`} title={`${t("subscription.push.title")}${on ? t("subscription.push.connected") : t("subscription.push.disconnected")}`}>
      <span className="lamp" />
      PUSH
    </span>
  );
}
