// The shared service reads behind the read cache.
import useSWR from "swr";
import { nodeRatesFrom } from "../state/background";
import { nodeRates, NODE_RATES_KEY, userDevices, userInfo, USER_DEVICES_KEY, USER_INFO_KEY, type DeviceRecord, type UserInfo } from "./service";
import { sessionStore } from "./store";

const paused = () => !sessionStore.current();

export const useUserInfo = () => useSWR<UserInfo>(USER_INFO_KEY, async () => (await userInfo()).data, { isPaused: paused });
export const useUserDevices = (refreshInterval = 0) =>
  useSWR<DeviceRecord[]>(USER_DEVICES_KEY, async () => (await userDevices()).data ?? [], { isPaused: paused, refreshInterval });

const NO_RATES: Record<string, number> = {};
export function useNodeRates(): Record<string, number> {
  const { data } = useSWR(NODE_RATES_KEY, async () => nodeRatesFrom((await nodeRates()).data), { isPaused: paused });
  return data ?? NO_RATES;
}
