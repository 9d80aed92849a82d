// The event names the page knows, grouped per area.
export const AppEvents = { exitRequested: "app:exit-requested" } as const;
export const TrayEvents = { toggleConnect: "tray:toggle-connect" } as const;
export const KernelEvents = { stateChanged: "kernel:state-changed" } as const;
// A TUN takeover the engine could not keep; the payload is the reason.
export const TakeoverEvents = { tunFailed: "takeover:tun-failed" } as const;
export const TelemetryEvents = { traffic: "telemetry:traffic", log: "telemetry:log" } as const;
export const ConfigEvents = {
  stateChanged: "config:state-changed",
  settingsChanged: "config:settings-changed",
  synced: "config:synced",
  syncFailed: "config:sync-failed",
  syncSkipped: "config:sync-skipped",
  reloaded: "config:reloaded",
  reloadFailed: "config:reload-failed",
} as const;
export const SubEvents = {
  stateChanged: "sub:state-changed",
  invalidated: "sub:invalidated",
  restored: "sub:restored",
  pushUpdated: "sub:push-updated",
} as const;
export const PushEvents = { connected: "push:connected" } as const;
export const UserEvents = { infoChanged: "user:info-changed" } as const;
export const AuthEvents = { expired: "auth:expired" } as const;
export const SessionEvents = { revoked: "session:revoked" } as const;
export const ResourceEvents = {
  geoProgress: "resources:geo-progress",
  providerProgress: "resources:provider-progress",
} as const;

// The shell's close request of the current window; listening to it
// prevents the close.
export const WindowEvents = { closeRequested: "window:close-requested" } as const;

export const ALL_EVENTS: readonly string[] = [
  AppEvents,
  TrayEvents,
  KernelEvents,
  TakeoverEvents,
  TelemetryEvents,
  ConfigEvents,
  SubEvents,
  PushEvents,
  UserEvents,
  AuthEvents,
  SessionEvents,
  ResourceEvents,
].flatMap((g) => Object.values(g));

export interface KernelStatus {
  state: "stopped" | "starting" | "running" | "stopping" | "failed";
  error?: string | null;
  pid?: number | null;
  started_at_ms?: number | null;
}

export interface ReloadOutcome {
  source?: string;
  strategy?: string;
  applied?: boolean;
  tunRestoreFailed?: boolean;
}

export interface TrafficSample {
  up: number;
  down: number;
}
