export * from "./commands";
export * from "./events";
export { subscribe, useListen } from "./listen";
export { withTimeout } from "./timeout";
export { client, errorText, Client, setClient, type Transport } from "./transport";
