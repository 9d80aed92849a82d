// The connect road of the web UI: the toggle, the takeover switch, the wait
// for the engine and the hooks the shell mounts.
export { connectFlags, isActiveSession, resetConnectFlags, trayStatus, type TakeoverKind } from "./flags";
export { useConnectGuard, useTakeoverSwitch } from "./guard";
export {
  useConnectRestoreHooks,
  useConnectTrayHooks,
  useLightweightConnectionRestore,
  useResumeTun,
  useTakeoverFailureCleanup,
  useTakeoverMode,
  useTrayStatusSync,
  useTrayToggle,
} from "./hooks";
export { KERNEL_WAIT_MS, waitForKernelReady } from "./waitKernel";
