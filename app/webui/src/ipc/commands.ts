// The application commands the page invokes: one table of names and
// argument keys (compared with the application's own table by a test), and
// one wrapper per command so that callers never spell a name.
import { client } from "./transport";
import type { KernelStatus } from "./events";

export const COMMANDS = {
  app_quit: [],
  app_exit_guard_set: ["armed"],
  release_instance_lock: [],
  minimize_main_window: [],
  launch_should_hide: [],
  sentry_enabled: [],
  set_menu_language: ["lang"],
  ui_log_error: ["scope", "message"],
  update_self_supported: [],
  update_download_page: [],
  resolve_panel_url: ["force"],
  current_panel_url: [],
  app_paths: [],
  open_app_dir: ["key"],
  net_interfaces: [],
  device_meta: [],
  kernel_start: [],
  kernel_stop: [],
  kernel_status: [],
  kernel_core_version_installed: [],
  kernel_api_version: [],
  kernel_api_configs: [],
  kernel_api_set_mode: ["mode"],
  kernel_api_proxies_flat: [],
  kernel_api_proxies: [],
  kernel_api_proxies_select: ["target"],
  kernel_api_proxies_test_all: [],
  kernel_api_proxies_test_one: ["name"],
  kernel_api_connections: [],
  kernel_api_connection_close: ["id"],
  kernel_api_connections_close_all: [],
  takeover_get_mode: [],
  takeover_get_active: [],
  takeover_get_session: [],
  takeover_apply: ["kind"],
  takeover_clear: ["kind", "endSession"],
  takeover_switch: ["from", "to"],
  takeover_shutdown: [],
  sysproxy_apply: ["target"],
  sysproxy_clear: [],
  sysproxy_current: [],
  tun_needs_elevation: [],
  restart_as_admin: [],
  should_resume_tun: [],
  tun_needs_grant: [],
  tun_grant_supported: [],
  tun_grant: [],
  tray_set_status: ["status"],
  tray_set_autostart: ["checked"],
  admin_autostart_supported: [],
  admin_autostart_set: ["enabled"],
  telemetry_traffic_start: [],
  telemetry_traffic_stop: [],
  telemetry_logs_start: ["level"],
  telemetry_logs_stop: [],
  subscription_bootstrap: ["freshLogin"],
  subscription_snapshot: [],
  subscription_refresh: [],
  subscription_shutdown: [],
  subscription_precheck: [],
  subscription_set_kernel_running: ["running"],
  realtime_push_connected: [],
  session_get: [],
  session_set: ["session"],
  session_clear: [],
  auth_refresh: ["device", "force"],
  google_oauth_authorize: ["clientId"],
  apple_oauth_open: ["startUrl"],
  config_load: [],
  config_save_section: ["name", "value"],
  config_seed_sections: ["sections"],
  config_reset_section: ["name"],
  config_reset_all: [],
  config_bootstrap: [],
  config_sync: [],
  config_snapshot: [],
  config_get_yaml: [],
  config_get_raw_yaml: [],
  config_get_normalized_raw_yaml: [],
  config_set_interval: ["interval"],
  config_shutdown: [],
  custom_rules_load: [],
  rules_apply: ["customRules", "subscriptionRules"],
  resources_inventory: [],
  resources_update_geo: ["name"],
  resources_update_providers: ["name"],
  resources_read_provider: ["name", "query", "limit"],
  resources_read_default_rules: ["query", "limit"],
  stats_get_enabled: [],
  stats_set_enabled: ["enabled"],
  stats_query: ["dim", "range"],
  stats_storage_info: [],
  stats_set_poll_interval: ["secs"],
  stats_set_flush_interval: ["secs"],
  stats_set_top_n: ["n"],
  stats_clear: [],
} as const satisfies Record<string, readonly string[]>;

export type CommandName = keyof typeof COMMANDS;

// Builds the argument object from the table's keys; an optional value left
// undefined goes out as null, never omitted.
export function argsFor(name: CommandName, values: readonly unknown[]): Record<string, unknown> {
  const keys = COMMANDS[name];
  const args: Record<string, unknown> = {};
  keys.forEach((k, i) => (args[k] = values[i] === undefined ? null : values[i]));
  return args;
}

function call<R>(name: CommandName, values: readonly unknown[]): Promise<R> {
  return client().invoke<R>(name, argsFor(name, values));
}

export interface AppPaths {
  resource_dir: string;
  app_data_dir: string;
  core_dir: string;
  assets_dir: string;
  work_dir: string;
  log_dir: string;
}

export interface TakeoverSession {
  takeover: string | null;
  connectedSinceMs: number | null;
}

export interface FlatProxies {
  current?: string | null;
  usingSmart?: boolean;
  nodes?: { name: string; delay?: number | null }[];
}

export type SettingsDocument = Record<string, unknown>;
export interface SeedSection {
  name: string;
  value: unknown;
}

// The system proxy as the application writes or reads it.
export interface SysproxyTarget {
  mode: "manual" | "pac";
  host: string;
  port: number;
  bypass: string[];
  pacUrl?: string | null;
}

export type { KernelStatus };

export const appQuit = () => call<unknown>("app_quit", []);
export const appExitGuardSet = (armed: boolean) => call<unknown>("app_exit_guard_set", [armed]);
export const releaseInstanceLock = () => call<unknown>("release_instance_lock", []);
export const minimizeMainWindow = () => call<unknown>("minimize_main_window", []);
export const launchShouldHide = () => call<boolean>("launch_should_hide", []);
export const sentryEnabled = () => call<boolean>("sentry_enabled", []);
export const setMenuLanguage = (lang: string) => call<unknown>("set_menu_language", [lang]);
export const uiLogError = (scope: string, message: string) => call<unknown>("ui_log_error", [scope, message]);
export const updateSelfSupported = () => call<boolean>("update_self_supported", []);
export const updateDownloadPage = () => call<string | null>("update_download_page", []);
export const resolvePanelUrl = (force: boolean) => call<{ url: string; index: number; total: number }>("resolve_panel_url", [force]);
export const currentPanelUrl = () => call<string>("current_panel_url", []);
export const appPaths = () => call<AppPaths>("app_paths", []);
export const openAppDir = (key: string) => call<unknown>("open_app_dir", [key]);
export const netInterfaces = () => call<unknown>("net_interfaces", []);
export const deviceMeta = () => call<{ hostname: string; os: string; app_version: string }>("device_meta", []);
export const kernelStart = () => call<KernelStatus>("kernel_start", []);
export const kernelStop = () => call<KernelStatus>("kernel_stop", []);
export const kernelStatus = () => call<KernelStatus>("kernel_status", []);
export const kernelCoreVersionInstalled = () => call<string>("kernel_core_version_installed", []);
export const kernelApiVersion = () => call<unknown>("kernel_api_version", []);
export const kernelApiConfigs = () => call<Record<string, unknown> & { mode?: string }>("kernel_api_configs", []);
export const kernelApiSetMode = (mode: string) => call<unknown>("kernel_api_set_mode", [mode]);
export const kernelApiProxiesFlat = () => call<FlatProxies>("kernel_api_proxies_flat", []);
export const kernelApiProxies = () => call<{ proxies: Record<string, unknown> }>("kernel_api_proxies", []);
export type SelectTarget = { kind: "node"; name: string } | { kind: "auto"; group?: string };
export const kernelApiProxiesSelect = (target: SelectTarget) => call<unknown>("kernel_api_proxies_select", [target]);
export const kernelApiProxiesTestAll = () => call<unknown>("kernel_api_proxies_test_all", []);
export const kernelApiProxiesTestOne = (name: string) => call<unknown>("kernel_api_proxies_test_one", [name]);
export const kernelApiConnections = () => call<{ connections: unknown[] }>("kernel_api_connections", []);
export const kernelApiConnectionClose = (id: string) => call<unknown>("kernel_api_connection_close", [id]);
export const kernelApiConnectionsCloseAll = () => call<unknown>("kernel_api_connections_close_all", []);
export const takeoverGetMode = () => call<string>("takeover_get_mode", []);
export const takeoverGetActive = () => call<"tun" | "sysProxy" | "none">("takeover_get_active", []);
export const takeoverGetSession = () => call<TakeoverSession>("takeover_get_session", []);
export const takeoverApply = (kind: string) => call<TakeoverSession>("takeover_apply", [kind]);
export const takeoverClear = (kind: string, endSession = false) => call<unknown>("takeover_clear", [kind, endSession]);
export const takeoverSwitch = (from: string, to: string) => call<unknown>("takeover_switch", [from, to]);
export const takeoverShutdown = () => call<unknown>("takeover_shutdown", []);
export const sysproxyApply = (target: SysproxyTarget) => call<null>("sysproxy_apply", [target]);
export const sysproxyClear = () => call<null>("sysproxy_clear", []);
export const sysproxyCurrent = () => call<unknown>("sysproxy_current", []);
export const tunNeedsElevation = () => call<boolean>("tun_needs_elevation", []);
export const restartAsAdmin = () => call<unknown>("restart_as_admin", []);
export const shouldResumeTun = () => call<boolean>("should_resume_tun", []);
export const tunNeedsGrant = () => call<boolean>("tun_needs_grant", []);
export const tunGrantSupported = () => call<boolean>("tun_grant_supported", []);
export const tunGrant = () => call<unknown>("tun_grant", []);
export const traySetStatus = (status: string) => call<unknown>("tray_set_status", [status]);
export const traySetAutostart = (checked: boolean) => call<unknown>("tray_set_autostart", [checked]);
export const adminAutostartSupported = () => call<boolean>("admin_autostart_supported", []);
export const adminAutostartSet = (enabled: boolean) => call<unknown>("admin_autostart_set", [enabled]);
export const telemetryTrafficStart = () => call<unknown>("telemetry_traffic_start", []);
export const telemetryTrafficStop = () => call<unknown>("telemetry_traffic_stop", []);
export const telemetryLogsStart = (level: string) => call<unknown>("telemetry_logs_start", [level]);
export const telemetryLogsStop = () => call<unknown>("telemetry_logs_stop", []);
export const subscriptionBootstrap = (freshLogin: boolean) => call<unknown>("subscription_bootstrap", [freshLogin]);
export const subscriptionSnapshot = () => call<unknown>("subscription_snapshot", []);
export const subscriptionRefresh = () => call<unknown>("subscription_refresh", []);
export const subscriptionShutdown = () => call<unknown>("subscription_shutdown", []);
export const subscriptionPrecheck = () => call<unknown>("subscription_precheck", []);
export const subscriptionSetKernelRunning = (running: boolean) => call<unknown>("subscription_set_kernel_running", [running]);
export const realtimePushConnected = () => call<boolean>("realtime_push_connected", []);
export const sessionGet = () => call<unknown>("session_get", []);
export const sessionSet = (session: unknown) => call<unknown>("session_set", [session]);
export const sessionClear = () => call<unknown>("session_clear", []);
export const authRefresh = (device: unknown, force: boolean) => call<unknown>("auth_refresh", [device, force]);
export const googleOauthAuthorize = (clientId: string) => call<unknown>("google_oauth_authorize", [clientId]);
export const appleOauthOpen = (startUrl: string) => call<unknown>("apple_oauth_open", [startUrl]);
export const configLoad = () => call<SettingsDocument>("config_load", []);
export const configSaveSection = (name: string, value: unknown) => call<unknown>("config_save_section", [name, value]);
export const configSeedSections = (sections: SeedSection[]) => call<unknown>("config_seed_sections", [sections]);
export const configResetSection = (name: string) => call<SettingsDocument>("config_reset_section", [name]);
export const configResetAll = () => call<SettingsDocument>("config_reset_all", []);
export const configBootstrap = () => call<unknown>("config_bootstrap", []);
export const configSync = () => call<unknown>("config_sync", []);
export const configSnapshot = () => call<unknown>("config_snapshot", []);
export const configGetYaml = () => call<string>("config_get_yaml", []);
export const configGetRawYaml = () => call<string | null>("config_get_raw_yaml", []);
export const configGetNormalizedRawYaml = () => call<string>("config_get_normalized_raw_yaml", []);
export const configSetInterval = (interval: string) => call<unknown>("config_set_interval", [interval]);
export const configShutdown = () => call<unknown>("config_shutdown", []);
export const customRulesLoad = () => call<unknown>("custom_rules_load", []);
export const rulesApply = (customRules: unknown, subscriptionRules: unknown) => call<unknown>("rules_apply", [customRules, subscriptionRules]);
export const resourcesInventory = () => call<unknown>("resources_inventory", []);
export const resourcesUpdateGeo = (name?: string | null) => call<unknown>("resources_update_geo", [name]);
export const resourcesUpdateProviders = (name?: string | null) => call<unknown>("resources_update_providers", [name]);
export const resourcesReadProvider = (name: string, query?: string | null, limit?: number | null) => call<unknown>("resources_read_provider", [name, query, limit]);
export const resourcesReadDefaultRules = (query?: string | null, limit?: number | null) => call<unknown>("resources_read_default_rules", [query, limit]);
export const statsGetEnabled = () => call<boolean>("stats_get_enabled", []);
export const statsSetEnabled = (enabled: boolean) => call<unknown>("stats_set_enabled", [enabled]);
export const statsQuery = (dim: string, range: string) => call<unknown>("stats_query", [dim, range]);
export const statsStorageInfo = () => call<unknown>("stats_storage_info", []);
export const statsSetPollInterval = (secs: number) => call<unknown>("stats_set_poll_interval", [secs]);
export const statsSetFlushInterval = (secs: number) => call<unknown>("stats_set_flush_interval", [secs]);
export const statsSetTopN = (n: number) => call<unknown>("stats_set_top_n", [n]);
export const statsClear = () => call<unknown>("stats_clear", []);

// Platform commands.
export const windowShow = () => client().invoke<null>("plugin:window|show");
export const windowSetFocus = () => client().invoke<null>("plugin:window|set_focus");
export const windowClose = () => client().invoke<null>("plugin:window|close");
export const windowDestroy = () => client().invoke<null>("plugin:window|destroy");
export const windowIsFullscreen = () => client().invoke<boolean>("plugin:window|is_fullscreen");
export const windowSetFullscreen = (value: boolean) => client().invoke<null>("plugin:window|set_fullscreen", { value });
export const appVersion = () => client().invoke<string>("plugin:app|version");
export const openUrl = (url: string) => client().invoke<null>("plugin:opener|open_url", { url, with: null });
