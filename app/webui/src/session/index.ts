// What the rest of the page (the boot gate above all) uses of the session:
// the store and its hydrate, the service client's base address, the guest
// configuration, the session gate and the runtime shutdown.
import { getGuestConfig } from "./service";
import { sessionStore } from "./store";
import type { GuestConfig } from "./guestConfig";

export { sessionStore, isValidSession, nowSec, type Session, type Notice } from "./store";
export const hydrate = () => sessionStore.hydrate();
export const sessionGeneration = () => sessionStore.generation();
export const hasUsableSession = () => sessionStore.usable();

export { api, DEFAULT_SERVICE_ORIGIN, serviceBaseUrl, serviceOrigin, setServiceBaseUrl } from "./client";
export { GuestConfigProvider, useGuestConfig, GUEST_CONFIG_KEY, readCachedGuestConfig, writeCachedGuestConfig, type GuestConfig } from "./guestConfig";
export const fetchGuestConfig = async (signal?: AbortSignal): Promise<GuestConfig> => ((await getGuestConfig(signal)).data ?? {}) as GuestConfig;

export { AuthGate, registerGuestConfigReset, type AuthGateProps, type HandOver, type SignOutCause } from "./AuthGate";
export { runtimeShutdown, runtimeShutdownHooks, waitForSignOutWork } from "./shutdown";
export { deviceId, deviceFields } from "./device";
export { useNodeRates, useUserInfo, useUserDevices } from "./reads";
export { isUsable } from "../subscription/derived";
