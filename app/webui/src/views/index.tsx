// The views the shell shows by route.
import { registerView } from "../shell/registry";
import { ConnectionsView } from "./connections";
import { LogsView } from "./logs";

registerView("logs", () => <LogsView />);
registerView("connections", () => <ConnectionsView />);
