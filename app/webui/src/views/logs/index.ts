export { LogsView, useLogStream } from "./LogsView";
export { clearLogEntries } from "./model";
