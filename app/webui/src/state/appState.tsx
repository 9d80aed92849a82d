import { createContext, useContext, useMemo, useReducer, useState, type Dispatch, type ReactNode, type SetStateAction } from "react";

export type Mode = "rule" | "global" | "direct";
export interface NodeRecord {
  id: string;
  name: string;
  region: string;
  tags: string[];
  mult: number;
  ping: number;
}
export interface AppState {
  route: string;
  connected: boolean;
  connecting: boolean;
  connectedSinceMs: number | null;
  mode: Mode;
  takeover: string;
  switchingTo: string | null;
  latency: number;
  nodeSelectMode: "auto" | "manual";
  currentNode: NodeRecord | null;
  conns: number;
}
export interface TrafficState {
  dl: number;
  ul: number;
  sessionDown: number;
  sessionUp: number;
  history: { dl: number; ul: number }[];
}

export const HISTORY = 60;
export const initialAppState: AppState = {
  route: "dashboard",
  connected: false,
  connecting: false,
  connectedSinceMs: null,
  mode: "rule",
  takeover: "sysProxy",
  switchingTo: null,
  latency: 0,
  nodeSelectMode: "auto",
  currentNode: null,
  conns: 0,
};
const zeroHistory = () => Array.from({ length: HISTORY }, () => ({ dl: 0, ul: 0 }));
export const initialTraffic = (): TrafficState => ({ dl: 0, ul: 0, sessionDown: 0, sessionUp: 0, history: zeroHistory() });

// The region of a node's name comes from the nodes view; until then none.
let regionOf: (name: string) => string = () => "";
export const setRegionFunction = (fn: (name: string) => string) => void (regionOf = fn);

export const makeNode = (name: string, ping = 0, mult = 1): NodeRecord => ({ id: name, name, region: regionOf(name), tags: [], mult, ping });

type AppAction =
  | { type: "set"; patch: Partial<AppState> }
  | { type: "connected"; session: { takeover?: string | null; connectedSinceMs?: number | null } }
  | { type: "nodeSelectMode"; mode: "auto" | "manual" }
  | { type: "currentNode"; node: NodeRecord }
  | { type: "syncSelection"; node: { name: string; ping?: number | null; mult?: number | null } | null; usingSmart: boolean };

// Only the fields that differ make a new object.
function patch(s: AppState, p: Partial<AppState>): AppState {
  for (const k of Object.keys(p) as (keyof AppState)[]) if (!Object.is(s[k], p[k])) return { ...s, ...p };
  return s;
}

export function appReducer(s: AppState, a: AppAction): AppState {
  switch (a.type) {
    case "set":
      return patch(s, a.patch);
    case "connected":
      return patch(s, {
        connected: true,
        connecting: false,
        takeover: a.session.takeover ?? s.takeover,
        connectedSinceMs: a.session.connectedSinceMs ?? null,
      });
    case "nodeSelectMode":
      return a.mode === "auto" ? patch(s, { nodeSelectMode: "auto", currentNode: null, latency: 0 }) : patch(s, { nodeSelectMode: "manual" });
    case "currentNode":
      return patch(s, { nodeSelectMode: "manual", currentNode: a.node, latency: a.node.ping });
    case "syncSelection": {
      const mode = a.usingSmart ? "auto" : "manual";
      const ping = a.node?.ping ?? 0;
      const mult = a.node?.mult ?? 1;
      const cur = s.currentNode;
      if (
        s.nodeSelectMode === mode &&
        (cur?.name ?? null) === (a.node?.name ?? null) &&
        (cur?.ping ?? 0) === (a.node ? ping : 0) &&
        (cur?.mult ?? 1) === (a.node ? mult : 1)
      )
        return s;
      return { ...s, nodeSelectMode: mode, currentNode: a.node ? makeNode(a.node.name, ping, mult) : null, latency: a.node ? ping : 0 };
    }
  }
}

type TrafficAction = { type: "push"; up: number; down: number } | { type: "reset" } | { type: "resetSession" };

export function trafficReducer(s: TrafficState, a: TrafficAction): TrafficState {
  switch (a.type) {
    case "push":
      return {
        dl: a.down,
        ul: a.up,
        sessionDown: s.sessionDown + a.down,
        sessionUp: s.sessionUp + a.up,
        history: [...s.history.slice(1), { dl: a.down, ul: a.up }],
      };
    case "reset":
      if (s.dl === 0 && s.ul === 0 && s.history.every((h) => h.dl === 0 && h.ul === 0)) return s;
      return { ...s, dl: 0, ul: 0, history: zeroHistory() };
    case "resetSession":
      return s.sessionDown === 0 && s.sessionUp === 0 ? s : { ...s, sessionDown: 0, sessionUp: 0 };
  }
}

export interface AppActions {
  setRoute(route: string): void;
  setConnected(session: { takeover?: string | null; connectedSinceMs?: number | null }): void;
  setDisconnected(): void;
  endConnection(): void;
  setConnecting(v: boolean): void;
  setMode(m: Mode): void;
  setTakeover(kind: string): void;
  setSwitchingTo(kind: string | null): void;
  setCurrentNode(n: NodeRecord): void;
  setNodeSelectMode(m: "auto" | "manual"): void;
  pushTraffic(up: number, down: number): void;
  setConns(n: number): void;
  resetTraffic(): void;
  resetSessionTotals(): void;
  syncKernelSelection(node: { name: string; ping?: number | null; mult?: number | null } | null, usingSmart: boolean): void;
}

const AppCtx = createContext<{ state: AppState; actions: AppActions } | null>(null);
const TrafficCtx = createContext<TrafficState | null>(null);
const ActionsCtx = createContext<AppActions | null>(null);
const ConnsCtx = createContext<{ data: unknown; setData: Dispatch<SetStateAction<unknown>> } | null>(null);

export function AppStateProvider({ children }: { children: ReactNode }) {
  const [state, dispatch] = useReducer(appReducer, initialAppState);
  const [traffic, dispatchTraffic] = useReducer(trafficReducer, undefined, initialTraffic);
  const [data, setData] = useState<unknown>(null);

  const actions = useMemo<AppActions>(() => {
    const set = (p: Partial<AppState>) => dispatch({ type: "set", patch: p });
    return {
      setRoute: (route) => set({ route }),
      setConnected: (session) => dispatch({ type: "connected", session }),
      setDisconnected: () => set({ connected: false, connecting: false }),
      endConnection: () => set({ connected: false, connecting: false, connectedSinceMs: null }),
      setConnecting: (connecting) => set({ connecting }),
      setMode: (mode) => set({ mode }),
      setTakeover: (takeover) => set({ takeover }),
      setSwitchingTo: (switchingTo) => set({ switchingTo }),
      setCurrentNode: (node) => dispatch({ type: "currentNode", node }),
      setNodeSelectMode: (mode) => dispatch({ type: "nodeSelectMode", mode }),
      pushTraffic: (up, down) => dispatchTraffic({ type: "push", up, down }),
      setConns: (conns) => set({ conns }),
      resetTraffic: () => dispatchTraffic({ type: "reset" }),
      resetSessionTotals: () => dispatchTraffic({ type: "resetSession" }),
      syncKernelSelection: (node, usingSmart) => dispatch({ type: "syncSelection", node, usingSmart }),
    };
  }, []);

  const app = useMemo(() => ({ state, actions }), [state, actions]);
  const conns = useMemo(() => ({ data, setData }), [data]);
  return (
    <ActionsCtx.Provider value={actions}>
      <AppCtx.Provider value={app}>
        <TrafficCtx.Provider value={traffic}>
          <ConnsCtx.Provider value={conns}>{children}</ConnsCtx.Provider>
        </TrafficCtx.Provider>
      </AppCtx.Provider>
    </ActionsCtx.Provider>
  );
}

function need<T>(v: T | null, name: string): T {
  if (v === null) throw new Error(`${name} must be used inside <AppStateProvider>`);
  return v;
}
export const useAppState = () => need(useContext(AppCtx), "useAppState");
export const useTraffic = () => need(useContext(TrafficCtx), "useTraffic");
export const useConnectionsData = () => need(useContext(ConnsCtx), "useConnectionsData");
// The actions alone: for hooks that must not redraw with the state.
export const useAppActions = () => need(useContext(ActionsCtx), "useAppActions");
