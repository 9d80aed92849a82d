// The views the shell shows by route.
import { registerView } from "../shell/registry";
import { ConnectionsView } from "./connections";
import { LogsView } from "./logs";
import { ProxiesView } from "./proxies";

registerView("logs", () => <LogsView />);
registerView("connections", () => <ConnectionsView />);
registerView("proxies", () => <ProxiesView />);
