import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { kernelStatus } from "../ipc/commands";
import { ConfigEvents, KernelEvents, type KernelStatus, type ReloadOutcome } from "../ipc/events";
import { subscribe } from "../ipc/listen";
import { useToast } from "./toast";

// Engine failure, recovery and respawn. The status read at mount counts only
// when no event came first. Running straight to starting is an engine that
// ended by itself (a stop passes through stopping): once it runs again the
// user hears that it was restarted.
export function useKernelToasts() {
  const toast = useToast();
  const { t } = useTranslation("notices");
  useEffect(() => {
    let alive = true;
    let prev: string | null = null;
    let heard = false;
    let respawning = false;
    const see = (s: KernelStatus) => {
      if (s.state === "starting" && prev === "running") respawning = true;
      else if (s.state !== "starting" && s.state !== "running") respawning = false;
      if (s.state === "failed" && prev !== "failed") toast.error(t("kernel.failed"), s.error || t("kernel.failedSub"));
      else if (s.state === "running" && prev === "failed") toast.success(t("kernel.recovered"), t("kernel.recoveredSub"));
      else if (s.state === "running" && respawning) {
        respawning = false;
        toast.warn(t("kernel.respawned"), t("kernel.respawnedSub"));
      }
      prev = s.state;
    };
    const off = subscribe<KernelStatus>(KernelEvents.stateChanged, (s) => {
      heard = true;
      see(s);
    });
    kernelStatus()
      .then((s) => alive && !heard && see(s))
      .catch(() => {});
    return () => {
      alive = false;
      off();
    };
  }, [toast, t]);
}

export function useConfigToasts() {
  const toast = useToast();
  const { t } = useTranslation("notices");
  useEffect(() => {
    const offReloaded = subscribe<ReloadOutcome>(ConfigEvents.reloaded, (r) => {
      if (!r || r.applied === false) return;
      if (r.tunRestoreFailed) return void toast.error(t("config.applied"), t("config.tunRestoreFailed"));
      if (r.source === "subscription") return;
      toast.success(t("config.applied"), r.strategy === "restart" ? t("config.restarted") : t("config.hotReloaded"));
    });
    const offFailed = subscribe<string>(ConfigEvents.reloadFailed, (text) =>
      toast.error(t("config.applyFailed"), (typeof text === "string" && text) || t("config.reloadFailed")),
    );
    return () => {
      offReloaded();
      offFailed();
    };
  }, [toast, t]);
}
