// Until the boot gate lands: hydrate the session, take the service origin
// from the application, fetch the guest configuration and open the session
// gate. The boot gate replaces this with its own screens and retries.
import { useCallback, useEffect, useState } from "react";
import { SWRConfig } from "swr";
import "./session.css";
import { AccountView } from "../account/AccountView";
import { SidebarAccount } from "../account/SidebarAccount";
import { configBootstrap, currentPanelUrl, kernelStart, resolvePanelUrl, subscriptionBootstrap } from "../ipc/commands";
import { errorText } from "../ipc/transport";
import { accountRow, pushIndicator, registerView } from "../shell/registry";
import { isUsable, type Snapshot } from "../subscription/derived";
import { PushIndicator } from "../subscription/handlers";
import { setSnapshot } from "../subscription/store";
import { AuthGate, registerGuestConfigReset } from "./AuthGate";
import { setServiceBaseUrl } from "./client";
import { GuestConfigProvider, readCachedGuestConfig, writeCachedGuestConfig, type GuestConfig } from "./guestConfig";
import { getGuestConfig } from "./service";
import { waitForSignOutWork } from "./shutdown";
import { sessionStore } from "./store";

registerView("account", AccountView);
accountRow.set(SidebarAccount);
pushIndicator.set(PushIndicator);

// The read cache's settings; revalidation pauses without a session.
const RETRY_STATUSES = [408, 429, 502, 503, 504];
export const readCacheConfig = {
  revalidateIfStale: true,
  revalidateOnFocus: false,
  revalidateOnReconnect: true,
  dedupingInterval: 30000,
  focusThrottleInterval: 2000,
  errorRetryCount: 3,
  errorRetryInterval: 1000,
  isPaused: () => !sessionStore.current(),
  onErrorRetry: (err: unknown, _key: string, cfg: { errorRetryCount?: number; errorRetryInterval: number }, revalidate: (o: { retryCount: number }) => void, { retryCount }: { retryCount: number }) => {
    const status = (err as { response?: { status?: number } })?.response?.status;
    if (status !== undefined && !RETRY_STATUSES.includes(status)) return;
    if (retryCount > (cfg.errorRetryCount ?? 3)) return;
    setTimeout(() => revalidate({ retryCount }), cfg.errorRetryInterval);
  },
};

async function resumeSession() {
  const gen = sessionStore.generation();
  try {
    const snap = (await subscriptionBootstrap(false)) as Snapshot;
    if (sessionStore.generation() !== gen || !sessionStore.usable()) return;
    setSnapshot(snap);
    if (!isUsable(snap?.data)) return;
    await configBootstrap();
    if (sessionStore.generation() !== gen || !sessionStore.usable()) return;
    await kernelStart();
  } catch (e) {
    console.error("[BootGate] session-resume bootstrap failed:", errorText(e));
  }
}

export function SessionRoot() {
  const [config, setConfig] = useState<GuestConfig | null>(null);
  const [error, setError] = useState<string | null>(null);

  const fetchConfig = useCallback(async () => {
    const cfg = ((await getGuestConfig()).data ?? {}) as GuestConfig;
    writeCachedGuestConfig(cfg);
    setConfig(cfg);
  }, []);

  const boot = useCallback(
    async (force: boolean) => {
      setError(null);
      await waitForSignOutWork();
      await sessionStore.hydrate();
      try {
        setServiceBaseUrl((await resolvePanelUrl(force)).url);
      } catch {
        try {
          setServiceBaseUrl(await currentPanelUrl());
        } catch {
          // The built-in origin stays.
        }
      }
      try {
        await fetchConfig();
      } catch (e) {
        const cached = readCachedGuestConfig();
        if (cached) setConfig(cached);
        else return setError(errorText(e));
      }
      if (sessionStore.usable()) void resumeSession();
    },
    [fetchConfig],
  );

  useEffect(() => {
    void boot(false);
  }, [boot]);
  useEffect(
    () =>
      registerGuestConfigReset(() => {
        writeCachedGuestConfig(null);
        fetchConfig().catch(() => {});
      }),
    [fetchConfig],
  );

  if (!config)
    return (
      <div className="window boot-screen">
        {error ? (
          <div className="boot-error" role="alert">
            <p>{error}</p>
            <button type="button" onClick={() => void boot(true)}>
              Retry
            </button>
          </div>
        ) : (
          <div className="boot-orb" aria-hidden />
        )}
      </div>
    );
  return (
    <SWRConfig value={readCacheConfig}>
      <GuestConfigProvider config={config}>
        <AuthGate />
      </GuestConfigProvider>
    </SWRConfig>
  );
}
