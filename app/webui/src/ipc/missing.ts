// Commands the page knows that the application does not answer yet. The
// list only shrinks: a command leaves it when the application gains it.
export const NOT_YET_IN_APP: readonly string[] = [
  "current_panel_url",
  "realtime_push_connected",
  "resolve_panel_url",
  "subscription_bootstrap",
  "subscription_precheck",
  "subscription_refresh",
  "subscription_set_kernel_running",
  "subscription_shutdown",
  "subscription_snapshot",
];
