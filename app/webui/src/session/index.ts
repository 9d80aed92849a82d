// Stand-in until the sign-in module lands here, with the names the views
// use of it: the node rates and the hooks the sign-out runs.
const NO_RATES: Record<string, number> = {};
// The service's rate multiplier per node name; none known yet.
export const useNodeRates = (): Record<string, number> => NO_RATES;

// Other parts of the page forget their session state here at sign-out.
export const runtimeShutdownHooks = new Set<() => void>();
