import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { realClock, type Clock } from "../../feedback/clock";
import { useConfirm } from "../../feedback/confirm";
import { useToast } from "../../feedback/toast";
import { humanizeError } from "../../i18n/errors";
import { kernelApiConnectionClose, kernelApiConnections, kernelApiConnectionsCloseAll } from "../../ipc/commands";
import { useAppActions, useConnectionsData } from "../../state/appState";
import { formatBytes, formatRate } from "../../state/format";
import { EmptyState, useOutsideClick, useRowsThatFit, useSubscriptionGate } from "../common";
import { WithFlags } from "../proxies/regions";
import { copyText } from "./clipboard";
import {
  ago,
  appLook,
  applySnapshot,
  chainColour,
  closeRows,
  duration,
  emptyStore,
  failedPoll,
  pushSpark,
  removeHistory,
  shownRows,
  SORT_KEYS,
  sparkPath,
  type ConnStore,
  type Row,
  type Snapshot,
  type SortKey,
} from "./model";
import "./connections.css";

export const POLL_MS = 1000;
export const DRAW_STEP = 100;

// The connections store of the state provider, in its shape.
export function useConnStore(): [ConnStore, (fn: (s: ConnStore) => ConnStore) => void] {
  const { data, setData } = useConnectionsData();
  const store = (data as ConnStore | null) ?? EMPTY;
  const update = useCallback((fn: (s: ConnStore) => ConnStore) => setData((d: unknown) => fn((d as ConnStore | null) ?? emptyStore())), [setData]);
  return [store, update];
}
const EMPTY = emptyStore();

export function useConnectionsPoll(paused: boolean, update: (fn: (s: ConnStore) => ConnStore) => void, clock: Clock) {
  const actions = useAppActions();
  useEffect(() => {
    if (paused) return;
    let alive = true;
    let timer: unknown;
    // The next poll starts a second after this one started, but never
    // before its answer: a snapshot of thousands of connections can take
    // the application longer than the interval, and stacked requests only
    // slow it further.
    const poll = () => {
      const started = clock.now();
      const next = () => alive && (timer = clock.setTimeout(poll, Math.max(0, POLL_MS - (clock.now() - started))));
      kernelApiConnections().then(
        (snap) => {
          if (!alive) return;
          const s = snap as Snapshot;
          update((st) => applySnapshot(st, s, clock.now()));
          actions.setConns(s?.connections?.length ?? 0);
          next();
        },
        (e) => {
          if (!alive) return;
          update(failedPoll);
          actions.setConns(0);
          console.debug("[Connections] poll failed:", e);
          next();
        },
      );
    };
    poll();
    return () => {
      alive = false;
      clock.clearTimeout(timer);
    };
  }, [paused, update, actions, clock]);
}

function AppIcon({ app, size }: { app: string; size: number }) {
  const look = appLook(app);
  return (
    <span className="cn-app-icon" style={{ width: size, height: size, background: `${look.colour}22`, color: look.colour }} aria-hidden>
      {look.label}
    </span>
  );
}

function Chain({ chain, coloured, sep }: { chain: string[]; coloured: boolean; sep: string }) {
  return (
    <span className="cn-chain" style={coloured ? { color: chainColour(chain) } : undefined}>
      {chain.map((c, i) => (
        <span key={i}>
          {i > 0 && <span className="cn-sep">{sep}</span>}
          <WithFlags text={c} />
        </span>
      ))}
    </span>
  );
}

export function Sparkline({ value, active }: { value: number; active: boolean }) {
  const [points, setPoints] = useState<number[]>(() => [value]);
  useEffect(() => setPoints((p) => pushSpark(p, value)), [value]);
  if (!active || points.length < 2) return null;
  return (
    <svg className="cn-spark" width="60" height="16" viewBox="0 0 60 16" aria-hidden>
      <path d={sparkPath(points)} fill="none" stroke="var(--accent)" strokeWidth="1.2" />
    </svg>
  );
}

const XIcon = () => <span aria-hidden>✕</span>;
const BinIcon = () => <span aria-hidden>🗑</span>;

export function ConnectionsView({ clock = realClock }: { clock?: Clock }) {
  const { t } = useTranslation("connections");
  const toast = useToast();
  const confirm = useConfirm();
  const gateClosed = useSubscriptionGate();
  const [store, update] = useConnStore();
  const [tab, setTab] = useState<"active" | "closed">("active");
  const [search, setSearch] = useState("");
  const [sortKey, setSortKey] = useState<SortKey>("downloadSpeed");
  const [dir, setDir] = useState<"asc" | "desc">("desc");
  const [layout, setLayout] = useState<"list" | "table">("list");
  const [paused, setPaused] = useState(false);
  const [detail, setDetail] = useState<string | null>(null);
  const [sortOpen, setSortOpen] = useState(false);
  const sortRef = useOutsideClick<HTMLDivElement>(sortOpen, () => setSortOpen(false));
  useConnectionsPoll(paused, update, clock);

  const all = tab === "active" ? store.active : store.closed;
  const shown = useMemo(() => shownRows(all, search, sortKey, dir), [all, search, sortKey, dir]);
  // The first rows are drawn, more as the reader scrolls towards the end:
  // every poll redraws each drawn row (its age at least). Until then, no
  // more of them than fill the card.
  const [drawn, setDrawn] = useState(DRAW_STEP);
  const cardRef = useRef<HTMLDivElement>(null);
  const fit = useRowsThatFit(cardRef, layout === "list" ? "cn-item" : "cn-tr", DRAW_STEP);
  const count = drawn > DRAW_STEP ? drawn : Math.min(drawn, fit);
  const onScroll = (e: React.UIEvent<HTMLDivElement>) => {
    const el = e.currentTarget;
    if (el.scrollTop + el.clientHeight >= el.scrollHeight - 600) setDrawn((d) => Math.max(d, Math.min(shown.length, d + DRAW_STEP)));
  };
  const now = clock.now();

  // Stable handlers, so that unchanged rows skip their redraw.
  const closeLatest = useRef<(row: Row) => void>(() => {});
  closeLatest.current = (row) => closeOne(row);
  const closeRef = useCallback((row: Row) => closeLatest.current(row), []);
  const openRow = useCallback((id: string) => setDetail(id), []);

  const closeOne = (row: Row, onTab = tab) => {
    if (onTab === "active") {
      kernelApiConnectionClose(row.id).catch((e) => toast.error(t("toast.closeError"), humanizeError("connections.closeAll", e)));
      update((s) => closeRows(s, [row.id]));
    } else update((s) => removeHistory(s, [row.id]));
  };

  const closeAll = async () => {
    const targets = search.trim() === "" ? all : shown;
    if (targets.length === 0) return;
    const ids = targets.map((r) => r.id);
    if (tab === "closed") {
      toast.info(t("toast.clearedClosed"), t("toast.count", { count: ids.length }));
      update((s) => removeHistory(s, ids));
      return;
    }
    const ok = await confirm<boolean>({
      title: t("closeAllConfirm.title"),
      message: t("closeAllConfirm.message", { count: ids.length }),
      confirmText: t("closeAllConfirm.confirm"),
      danger: true,
    });
    if (!ok) return;
    let failures = 0;
    if (search.trim() === "") {
      try {
        await kernelApiConnectionsCloseAll();
      } catch (e) {
        toast.error(t("toast.closeError"), humanizeError("connections.closeAll", e));
        return;
      }
    } else {
      const results = await Promise.allSettled(ids.map((id) => kernelApiConnectionClose(id)));
      failures = results.filter((r) => r.status === "rejected").length;
    }
    if (failures) toast.error(t("toast.closePartialFail"), t("toast.closeFailCount", { count: failures }));
    else toast.info(t("toast.closedActive"), t("toast.count", { count: ids.length }));
    update((s) => closeRows(s, ids));
  };

  if (gateClosed) return <EmptyState view="connections" icon="⋈" title={t("empty.noSubscription")} />;

  const inActive = detail ? store.active.find((r) => r.id === detail) : undefined;
  const detailRow = inActive ?? (detail ? store.closed.find((r) => r.id === detail) : undefined);
  const filtered = shown.length !== all.length;

  const empty =
    search.trim() !== ""
      ? ["noMatch.title", "noMatch.sub"]
      : tab === "active"
        ? ["noActive.title", "noActive.sub"]
        : ["noHistory.title", "noHistory.sub"];
  const agoText = (r: Row, compact: boolean) => {
    const a = ago(r.start, now);
    return t(`${compact ? "timeAgoCompact" : "timeAgo"}.${a.unit}`, { count: a.count });
  };
  const closeTitle = tab === "active" ? t("actions.closeConn") : t("actions.removeHistory");

  return (
    <section className="conns-view" data-view-body="connections">
      <div className="cn-row">
        <div className="cn-tabs" role="tablist">
          <button role="tab" aria-selected={tab === "active"} className={tab === "active" ? "on" : ""} onClick={() => setTab("active")}>
            {t("tabs.active")} <span className="cn-count-active">{store.active.length}</span>
          </button>
          <button role="tab" aria-selected={tab === "closed"} className={tab === "closed" ? "on" : ""} onClick={() => setTab("closed")}>
            {t("tabs.closed")} <span className="cn-count-closed">{store.closed.length}</span>
          </button>
        </div>
        <div className="spacer" />
        <div className="cn-totals">
          <span>
            {t("totals.upload")} <b className="cn-up">{formatBytes(store.totals.up)}</b>
          </span>
          <span>
            {t("totals.download")} <b className="cn-down">{formatBytes(store.totals.down)}</b>
          </span>
        </div>
        <button className={`cn-icon-btn${paused ? " warn" : ""}`} title={paused ? t("toolbar.resume") : t("toolbar.pause")} aria-label={paused ? t("toolbar.resume") : t("toolbar.pause")} onClick={() => setPaused((p) => !p)}>
          {paused ? "▶" : "❚❚"}
        </button>
        <div className="cn-layout">
          <button className={layout === "list" ? "on" : ""} title={t("toolbar.viewList")} aria-label={t("toolbar.viewList")} onClick={() => setLayout("list")}>
            ☰
          </button>
          <button className={layout === "table" ? "on" : ""} title={t("toolbar.viewTable")} aria-label={t("toolbar.viewTable")} onClick={() => setLayout("table")}>
            ▦
          </button>
        </div>
        <button className={`cn-close-all${tab === "active" ? " danger" : ""}`} disabled={shown.length === 0} onClick={() => void closeAll()}>
          {tab === "active" ? (
            <>
              <XIcon /> {t("toolbar.closeAll")}
            </>
          ) : (
            <>
              <BinIcon /> {t("toolbar.clearHistory")}
            </>
          )}
        </button>
      </div>
      <div className="cn-row">
        <div className="cn-search">
          <input value={search} placeholder={t("filter.placeholder")} aria-label={t("filter.placeholder")} onChange={(e) => setSearch(e.target.value)} />
          {search && (
            <button aria-label="×" onClick={() => setSearch("")}>
              ×
            </button>
          )}
        </div>
        <div className="cn-sort" ref={sortRef}>
          <button className="cn-sort-btn" aria-expanded={sortOpen} onClick={() => setSortOpen((o) => !o)}>
            {t("filter.sortLabel")} · {t(`sort.${sortKey}`)} ▾
          </button>
          {sortOpen && (
            <div className="cn-sort-pop" role="listbox">
              {SORT_KEYS.map((k) => (
                <button
                  key={k}
                  role="option"
                  aria-selected={k === sortKey}
                  className={k === sortKey ? "on" : ""}
                  onClick={() => {
                    setSortKey(k);
                    setSortOpen(false);
                  }}
                >
                  {t(`sort.${k}`)}
                </button>
              ))}
            </div>
          )}
        </div>
        <button className="cn-icon-btn" title={dir === "asc" ? t("filter.sortAsc") : t("filter.sortDesc")} aria-label={dir === "asc" ? t("filter.sortAsc") : t("filter.sortDesc")} onClick={() => setDir((d) => (d === "asc" ? "desc" : "asc"))}>
          {dir === "asc" ? "↑" : "↓"}
        </button>
        <div className="spacer" />
        <span className="cn-count" data-testid="conn-count">
          {filtered ? t("filter.countFiltered", { filtered: shown.length, total: all.length }) : t("filter.countAll", { count: all.length })}
        </span>
      </div>
      <div className="cn-card" onScroll={onScroll} ref={cardRef}>
        {shown.length === 0 ? (
          <EmptyState icon="⋈" title={t(`empty.${empty[0]}`)} sub={t(`empty.${empty[1]}`)} />
        ) : layout === "list" ? (
          <div className="cn-list">
            {shown.slice(0, count).map((r) => (
              <ListCard key={r.id} row={r} active={tab === "active"} selected={detail === r.id} ago={agoText(r, false)} closeTitle={closeTitle} onOpen={openRow} onClose={closeRef} />
            ))}
          </div>
        ) : (
          <div className="cn-table" role="table">
            <div className="cn-tr cn-th" role="row">
              <span />
              {["process", "host", "chain", "protocol", "rule", "speed", "traffic", "duration"].map((c) => (
                <span key={c} role="columnheader" className={["speed", "traffic", "duration"].includes(c) ? "num" : ""}>
                  {t(`columns.${c}`)}
                </span>
              ))}
              <span />
            </div>
            {shown.slice(0, count).map((r) => (
              <TableRow key={r.id} row={r} active={tab === "active"} ago={agoText(r, true)} closeTitle={closeTitle} onOpen={openRow} onClose={closeRef} />
            ))}
          </div>
        )}
      </div>
      {detailRow && <Drawer row={detailRow} active={!!inActive} now={now} clock={clock} onClose={() => setDetail(null)} onCloseRow={() => closeOne(detailRow, inActive ? "active" : "closed")} />}
    </section>
  );
}

interface RowProps {
  row: Row;
  active: boolean;
  ago: string;
  closeTitle: string;
  onOpen: (id: string) => void;
  onClose: (row: Row) => void;
}

const ListCard = memo(function ListCard({ row: r, active, selected, ago, closeTitle, onOpen, onClose }: RowProps & { selected: boolean }) {
  const look = appLook(r.app);
  return (
    <div className={`cn-item${selected ? " selected" : ""}`} data-conn-id={r.id} onClick={() => onOpen(r.id)}>
      <AppIcon app={r.app} size={40} />
      <div className="cn-item-main">
        <div className="cn-item-top">
          <span className="cn-app">{look.name}</span>
          <span className="cn-arrow">→</span>
          <span className="cn-host">{r.host}</span>
          <span className="cn-ago">{ago}</span>
        </div>
        <div className="cn-chips">
          <span className="cn-chip">
            <span className={`cn-dot${active ? "" : " closed"}`} />
            {`${r.type} · ${r.net}`.toUpperCase()}
          </span>
          <span className="cn-chip">
            <Chain chain={r.chain} coloured={active} sep="›" />
          </span>
          <span className="cn-chip cn-bytes">{`↑ ${formatBytes(r.upload)} ↓ ${formatBytes(r.download)}`}</span>
          {active && (r.uploadSpeed > 1 || r.downloadSpeed > 1) && <span className="cn-chip cn-rate">{`↑ ${formatRate(r.uploadSpeed)} ↓ ${formatRate(r.downloadSpeed)}`}</span>}
          {active && <Sparkline value={r.downloadSpeed} active={active} />}
          <span className="cn-rule">{r.rule}</span>
        </div>
      </div>
      <CloseButton row={r} active={active} title={closeTitle} onClose={onClose} />
    </div>
  );
}, sameRow);

// Closes an active connection, or drops a closed one from the list; the
// click must not also open the row.
function CloseButton({ row, active, title, onClose }: { row: Row; active: boolean; title: string; onClose: (row: Row) => void }) {
  return (
    <button
      className="cn-x"
      title={title}
      aria-label={title}
      onClick={(e) => {
        e.stopPropagation();
        onClose(row);
      }}
    >
      {active ? <XIcon /> : <BinIcon />}
    </button>
  );
}

const TableRow = memo(function TableRow({ row: r, active, ago, closeTitle, onOpen, onClose }: RowProps) {
  return (
    <div className="cn-tr" role="row" data-conn-id={r.id} onClick={() => onOpen(r.id)}>
      <span className={`cn-dot${r.isActive ? " glow" : " grey"}`} />
      <span>{appLook(r.app).name}</span>
      <span className="cn-host">{r.host}</span>
      <Chain chain={r.chain} coloured sep=" › " />
      <span>{`${r.type} · ${r.net}`.toUpperCase()}</span>
      <span className="cn-rule">{r.rule}</span>
      <span className="num">{`↑${formatRate(r.uploadSpeed)} ↓${formatRate(r.downloadSpeed)}`}</span>
      <span className="num">{`↑${formatBytes(r.upload)} ↓${formatBytes(r.download)}`}</span>
      <span className="num">{ago}</span>
      <CloseButton row={r} active={active} title={closeTitle} onClose={onClose} />
    </div>
  );
}, sameRow);

// Each snapshot makes new row objects; a row is redrawn only when what it
// shows changed.
function sameRow(a: RowProps & { selected?: boolean }, b: RowProps & { selected?: boolean }): boolean {
  const x = a.row;
  const y = b.row;
  return (
    a.active === b.active &&
    a.selected === b.selected &&
    a.ago === b.ago &&
    a.closeTitle === b.closeTitle &&
    a.onOpen === b.onOpen &&
    a.onClose === b.onClose &&
    x.id === y.id &&
    x.upload === y.upload &&
    x.download === y.download &&
    x.uploadSpeed === y.uploadSpeed &&
    x.downloadSpeed === y.downloadSpeed &&
    x.isActive === y.isActive &&
    x.host === y.host &&
    x.app === y.app &&
    x.rule === y.rule &&
    x.type === y.type &&
    x.net === y.net &&
    x.chain.join("\u0000") === y.chain.join("\u0000")
  );
}

function Drawer(p: { row: Row; active: boolean; now: number; clock: Clock; onClose: () => void; onCloseRow: () => void }) {
  const { t } = useTranslation("connections");
  const { row, active } = p;
  const [copied, setCopied] = useState(false);
  const timer = useRef<unknown>(null);
  useEffect(() => () => void (timer.current !== null && p.clock.clearTimeout(timer.current)), [p.clock]);
  const copy = async () => {
    if (!(await copyText(row.host))) return;
    setCopied(true);
    if (timer.current !== null) p.clock.clearTimeout(timer.current);
    timer.current = p.clock.setTimeout(() => setCopied(false), 1200);
  };
  const look = appLook(row.app);
  const dur = duration(row.start, p.now);
  const kv = (k: string, v: React.ReactNode, extra?: React.ReactNode) => (
    <div className="cn-kv">
      <span className="cn-k">{t(`detail.keys.${k}`)}</span>
      <span className="cn-v">
        {v}
        {extra}
      </span>
    </div>
  );
  return (
    <div className="cn-drawer-layer" data-testid="conn-drawer" onMouseDown={(e) => e.target === e.currentTarget && p.onClose()}>
      <aside className="cn-drawer" role="dialog" aria-label={look.name}>
        <header className="cn-drawer-head">
          <AppIcon app={row.app} size={36} />
          <div>
            <div className="cn-app">{look.name}</div>
            <div className={active ? "cn-live" : "cn-dead"}>
              {active ? "● ACTIVE" : "○ CLOSED"}
              <span className="cn-dur">{` · ${dur}`}</span>
            </div>
          </div>
          <button className="cn-x" aria-label={t("actions.closePanel")} onClick={p.onClose}>
            ✕
          </button>
        </header>
        <div className="cn-drawer-body">
          <h4>{t("detail.groups.target")}</h4>
          {kv(
            "host",
            row.host,
            <button className="cn-copy" title={t("actions.copy")} aria-label={t("actions.copy")} onClick={() => void copy()}>
              {copied ? "✓" : "⧉"}
            </button>,
          )}
          {kv("protocol", `${row.type} · ${row.net}`)}
          <h4>{t("detail.groups.routing")}</h4>
          {kv("rule", row.rule)}
          {kv(
            "chain",
            <span className="cn-chip">
              <Chain chain={row.chain} coloured sep=" › " />
            </span>,
          )}
          <h4>{t("detail.groups.local")}</h4>
          {kv("sourceIP", row.sourceIP)}
          {kv("sourcePort", String(row.sourcePort))}
          <h4>{t("detail.groups.traffic")}</h4>
          {kv("downloaded", formatBytes(row.download))}
          {kv("uploaded", formatBytes(row.upload))}
          {kv("downSpeed", active ? formatRate(row.downloadSpeed) : "—")}
          {kv("upSpeed", active ? formatRate(row.uploadSpeed) : "—")}
          <h4>{t("detail.groups.time")}</h4>
          {kv("started", new Date(row.start).toLocaleString())}
          {kv("duration", dur)}
        </div>
        <footer className="cn-drawer-foot">
          <button className="btn" onClick={p.onClose}>
            {t("actions.closePanel")}
          </button>
          <button
            className="btn btn-danger"
            onClick={() => {
              p.onCloseRow();
              p.onClose();
            }}
          >
            {active ? t("actions.closeConn") : t("actions.deleteRecord")}
          </button>
        </footer>
      </aside>
    </div>
  );
}
