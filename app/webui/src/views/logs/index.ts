import { runtimeShutdownHooks } from "../../session";
import { clearLogEntries } from "./model";

// Signing out empties the list kept between visits.
runtimeShutdownHooks.add(clearLogEntries);

export { LogsView, useLogStream } from "./LogsView";
export { clearLogEntries } from "./model";
