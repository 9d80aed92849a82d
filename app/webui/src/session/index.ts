// Stand-in until the sign-in module lands here: the subscription gate as the
// views read it (closed while the subscription is missing or not usable).
import { subscriptionBlocked, useSlot } from "../shell/registry";

export const useSubscriptionGate = (): boolean => useSlot(subscriptionBlocked);

// The service's rate multiplier per node name; none known yet.
const NO_RATES: Record<string, number> = {};
export const useNodeRates = (): Record<string, number> => NO_RATES;
