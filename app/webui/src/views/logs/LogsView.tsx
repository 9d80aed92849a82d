import { memo, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { realClock, type Clock } from "../../feedback/clock";
import { useConfirm } from "../../feedback/confirm";
import { useToast } from "../../feedback/toast";
import { kernelApiConfigs, telemetryLogsStart, telemetryLogsStop } from "../../ipc/commands";
import { KernelEvents, TelemetryEvents, type KernelStatus } from "../../ipc/events";
import { subscribe } from "../../ipc/listen";
import { EmptyState, useOutsideClick, useRowsThatFit, useSubscriptionGate } from "../common";
import {
  FLUSH_MS,
  keepEntries,
  keptEntries,
  LIMIT,
  levelCounts,
  levelPlan,
  passes,
  prepend,
  toEntry,
  type KindOption,
  type LevelOption,
  type LogEntry,
  type LogEvent,
} from "./model";
import "./logs.css";

export const DRAW_STEP = 50;

export type StreamStatus = "live" | "paused" | "silent" | "offline";

// A buffer of arrivals (oldest first) as the list takes them: newest first,
// at most LIMIT.
const newestFirst = (arrived: LogEntry[]) => arrived.slice(-LIMIT).reverse();

// The stream's reader, the buffers and the timer; the list stays bounded
// however fast lines arrive.
export function useLogStream(clock: Clock) {
  const [entries, setEntries] = useState<LogEntry[]>(keptEntries);
  const [live, setLive] = useState(true);
  const [engineLevel, setEngineLevel] = useState<unknown>("info");
  const [offline, setOffline] = useState(false);
  const arrivals = useRef<LogEntry[]>([]);
  const paused = useRef<LogEntry[]>([]);
  const liveRef = useRef(true);
  liveRef.current = live;

  useEffect(() => keepEntries(entries), [entries]);

  useEffect(() => {
    let alive = true;
    const start = (level: string) =>
      telemetryLogsStart(level).then(
        () => alive && setOffline(false),
        (e) => {
          if (!alive) return;
          setOffline(true);
          console.debug("[Logs] stream start failed:", e);
        },
      );
    const follow = () =>
      kernelApiConfigs().then(
        (c) => {
          if (!alive) return;
          const level = (c as Record<string, unknown> | null)?.["log-level"];
          setEngineLevel(level);
          const plan = levelPlan(level);
          if (plan.stream) return start(plan.stream);
          setOffline(false);
          return telemetryLogsStop().catch(() => {});
        },
        () => alive && start("info"),
      );
    // Oldest first until they are shown: a line is one push, and a buffer
    // that outgrows the list drops its oldest half of a list at once.
    const offLog = subscribe<LogEvent>(TelemetryEvents.log, (p) => {
      const e = toEntry(p, clock.now());
      const into = liveRef.current ? arrivals.current : paused.current;
      into.push(e);
      if (into.length >= 2 * LIMIT) into.splice(0, into.length - LIMIT);
    });
    const offState = subscribe<KernelStatus>(KernelEvents.stateChanged, (s) => {
      if (s?.state === "running") void follow();
      else setOffline(true);
    });
    void follow();
    let timer: unknown;
    const flush = () => {
      timer = clock.setTimeout(flush, FLUSH_MS);
      if (arrivals.current.length === 0) return;
      const batch = newestFirst(arrivals.current);
      arrivals.current = [];
      setEntries((l) => prepend(batch, l));
    };
    timer = clock.setTimeout(flush, FLUSH_MS);
    return () => {
      alive = false;
      clock.clearTimeout(timer);
      offLog();
      offState();
      void telemetryLogsStop().catch(() => {});
      if (arrivals.current.length) keepEntries(prepend(newestFirst(arrivals.current), keptEntries()));
      arrivals.current = [];
      paused.current = [];
    };
  }, [clock]);

  useEffect(() => {
    if (!live || paused.current.length === 0) return;
    const held = newestFirst(paused.current);
    paused.current = [];
    setEntries((l) => prepend(held, l));
  }, [live]);

  const clear = () => {
    paused.current = [];
    setEntries([]);
  };
  const plan = levelPlan(engineLevel);
  const status: StreamStatus = !live ? "paused" : plan.stream === null ? "silent" : offline ? "offline" : "live";
  return { entries, live, setLive, plan, status, clear };
}

// Entries never change: a row redraws only when its place gets another.
const LogRow = memo(function LogRow({ entry: e }: { entry: LogEntry }) {
  return (
    <div className={`lg-row lv-${e.level}`} data-level={e.level} data-type={e.type}>
      <span className="lg-time">{e.t}</span>
      <span className="lg-level">{e.level.toUpperCase()}</span>
      <span className="lg-type">{e.type}</span>
      <span className="lg-msg">{e.msg}</span>
    </div>
  );
});

const LEVEL_DOT: Record<string, string> = { debug: "var(--fg-3)", info: "var(--accent)", warn: "var(--orange)", error: "var(--red)" };

function Menu<T extends string>(p: { label: string; value: T; options: T[]; text: (o: T) => React.ReactNode; onPick: (o: T) => void; name: string }) {
  const [open, setOpen] = useState(false);
  const ref = useOutsideClick<HTMLDivElement>(open, () => setOpen(false));
  return (
    <div className="lg-menu" ref={ref} data-menu={p.name}>
      <button className="lg-menu-btn" aria-haspopup="listbox" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span className="lg-menu-label">{p.label}</span>
        {p.text(p.value)}
        <span aria-hidden>▾</span>
      </button>
      {open && (
        <div className="lg-menu-pop" role="listbox">
          {p.options.map((o) => (
            <button
              key={o}
              role="option"
              aria-selected={o === p.value}
              className={o === p.value ? "on" : ""}
              onClick={() => {
                p.onPick(o);
                setOpen(false);
              }}
            >
              {p.text(o)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function LogsView({ clock = realClock }: { clock?: Clock }) {
  const { t } = useTranslation("logs");
  const toast = useToast();
  const confirm = useConfirm();
  const gateClosed = useSubscriptionGate();
  const { entries, live, setLive, plan, status, clear } = useLogStream(clock);
  const [kind, setKind] = useState<KindOption>("all");
  const [level, setLevel] = useState<LevelOption>("all");
  const [search, setSearch] = useState("");
  const kindShown = plan.kinds.includes(kind) ? kind : "all";
  const levelShown = plan.levels.includes(level) ? level : "all";
  useEffect(() => {
    if (kind !== kindShown) setKind("all");
    if (level !== levelShown) setLevel("all");
  }, [kind, kindShown, level, levelShown]);

  const shown = useMemo(() => entries.filter((e) => passes(e, kindShown, levelShown, search)), [entries, kindShown, levelShown, search]);
  // Only the newest rows are drawn until the reader scrolls towards the end:
  // each flush relays and repaints every drawn row. At the top, no more of
  // them than fill the list.
  const [drawn, setDrawn] = useState(DRAW_STEP);
  const listRef = useRef<HTMLDivElement>(null);
  const fit = useRowsThatFit(listRef, "lg-row", DRAW_STEP);
  const count = drawn > DRAW_STEP ? drawn : Math.min(drawn, fit);
  const onScroll = (e: React.UIEvent<HTMLDivElement>) => {
    const el = e.currentTarget;
    if (el.scrollTop + el.clientHeight >= el.scrollHeight - 400) setDrawn((d) => Math.min(LIMIT, d + DRAW_STEP));
    else if (el.scrollTop < 40) setDrawn(DRAW_STEP);
  };
  const counts = useMemo(() => levelCounts(entries, kindShown), [entries, kindShown]);

  if (gateClosed)
    return <EmptyState view="logs" icon="≡" title={t("empty.noSubscription")} />;

  const askClear = async () => {
    const n = entries.length;
    const ok = await confirm<boolean>({
      title: t("clear.confirmTitle"),
      message: t("clear.confirmMessage", { count: n }),
      confirmText: t("clear.confirmButton"),
      danger: true,
    });
    if (!ok) return;
    clear();
    toast.info(t("clear.toast"), t("clear.toastSub", { count: n }));
  };

  const levelText = (o: LevelOption) =>
    o === "all" ? (
      <span>
        {t("toolbar.level.all")} <span className="lg-count">{counts.all}</span>
      </span>
    ) : (
      <span>
        <span className="lg-dot" style={{ background: LEVEL_DOT[o] }} /> {o.toUpperCase()} <span className="lg-count">{counts[o]}</span>
      </span>
    );

  return (
    <section className="logs-view" data-view-body="logs">
      <div className="lg-toolbar">
        <Menu name="type" label={t("toolbar.type.label")} value={kindShown} options={plan.kinds} text={(o) => <span>{t(`toolbar.type.${o}`)}</span>} onPick={setKind} />
        <Menu name="level" label={t("toolbar.level.label")} value={levelShown} options={plan.levels} text={levelText} onPick={setLevel} />
        <div className="lg-search">
          <input value={search} placeholder={t("toolbar.search.placeholder")} aria-label={t("toolbar.search.placeholder")} onChange={(e) => setSearch(e.target.value)} />
          {search && (
            <button className="lg-search-clear" aria-label="×" onClick={() => setSearch("")}>
              ×
            </button>
          )}
        </div>
        <button className={`lg-stream ${status}`} data-status={status} title={t(`stream.${status}Title`)} onClick={() => setLive(!live)}>
          <span className="lg-stream-dot" aria-hidden />
          {t(`stream.${status}`)}
          <span aria-hidden>{status === "paused" ? "▶" : status === "live" ? "❚❚" : ""}</span>
        </button>
        <div className="spacer" />
        <button className="lg-clear" disabled={entries.length === 0} onClick={askClear}>
          🗑 {t("toolbar.clear")}
        </button>
      </div>
      <div className="lg-list" role="log" onScroll={onScroll} ref={listRef}>
        {shown.length === 0 ? (
          <div className="lg-empty">{t("empty.noLogs")}</div>
        ) : (
          // Keyed by place: at a few hundred lines a second every drawn row
          // changes each flush, and a row that stays takes new texts more
          // cheaply than one built anew.
          shown.slice(0, count).map((e, i) => <LogRow key={i} entry={e} />)
        )}
      </div>
    </section>
  );
}
