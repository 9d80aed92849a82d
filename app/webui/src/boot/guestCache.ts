// The last guest configuration the service answered, for the lightweight
// resume and "Continue offline": the session module's cached copy.
import { GUEST_CONFIG_KEY, readCachedGuestConfig, writeCachedGuestConfig } from "../session";

export { GUEST_CONFIG_KEY, readCachedGuestConfig, writeCachedGuestConfig };
export const removeCachedGuestConfig = () => writeCachedGuestConfig(null);
