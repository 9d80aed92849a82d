// The views the shell shows by route.
import { ConnectionsView } from "./connections";
import { Dashboard } from "./dashboard";
import { LogsView } from "./logs";
import { ProxiesView } from "./proxies";
import { SettingsView } from "./settings";
import { readStatsEnabled, StatsView } from "./stats";
import { RulesView } from "./rules";
import { NodeBadgeFeed, ProfileView } from "./profile";
import { nodeBadgeFeed, registerView } from "../shell/registry";

registerView("dashboard", () => <Dashboard />);
registerView("logs", () => <LogsView />);
registerView("connections", () => <ConnectionsView />);
registerView("proxies", () => <ProxiesView />);
registerView("stats", () => <StatsView />);
registerView("settings", () => <SettingsView />);
registerView("rules", () => <RulesView />);
registerView("profiles", () => <ProfileView />);
nodeBadgeFeed.set(NodeBadgeFeed);

// The sidebar lists the stats entry once the switch is known to be on.
void readStatsEnabled();

declare global {
  interface Window {
    __TAMRIX_VIEWS_TEST__?: typeof import("./testHooks").hooks;
  }
}
if (typeof window !== "undefined" && window.__TAMRIX_BRIDGE__) void import("./testHooks").then((m) => (window.__TAMRIX_VIEWS_TEST__ = m.hooks));
