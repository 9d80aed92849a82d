export { ConnectionsView } from "./ConnectionsView";
export { copyText } from "./clipboard";
