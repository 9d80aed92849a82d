// Process-wide flags of the connect road; they live for the page's life.
export const connectFlags = {
  // A takeover switch runs (shared by the toggle and the switch).
  switching: false,
  // A connect toggle runs (the top bar, the dashboard and the tray share it).
  toggling: false,
  // The elevated relaunch's resume was taken.
  resumeConsumed: false,
};

// Tests start each case from a fresh page.
export function resetConnectFlags() {
  connectFlags.switching = false;
  connectFlags.toggling = false;
  connectFlags.resumeConsumed = false;
}

export type TakeoverKind = "sysProxy" | "tun" | "none";

// A takeover session counts only with a kind and a finite start time.
export function isActiveSession(s: { takeover?: string | null; connectedSinceMs?: number | null } | null | undefined): boolean {
  return !!s && !!s.takeover && s.takeover !== "none" && typeof s.connectedSinceMs === "number" && Number.isFinite(s.connectedSinceMs);
}

// What the tray shows: the kind while connected with sysProxy or tun.
export function trayStatus(connected: boolean, takeover: string): "tun" | "sysProxy" | "idle" {
  if (!connected) return "idle";
  return takeover === "tun" || takeover === "sysProxy" ? takeover : "idle";
}
