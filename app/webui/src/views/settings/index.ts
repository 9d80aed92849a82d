export { registerResourcesPage } from "./resourcesSlot";
export { SettingsView } from "./SettingsView";
