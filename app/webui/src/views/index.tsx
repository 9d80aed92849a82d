// The views the shell shows by route.
import { registerView } from "../shell/registry";
import { LogsView } from "./logs";

registerView("logs", () => <LogsView />);
