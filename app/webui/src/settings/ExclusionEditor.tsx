import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { formatBytesOrDash } from "../state/format";
import { KeyChip, ListEditor } from "./controls";

export interface InterfaceItem {
  name: string;
  label: string;
  kind: "wifi" | "ethernet" | "tun" | "vpn" | "bridge" | "loopback";
  status: "up" | "down";
  addrs: string[];
}
export interface RuleSetItem {
  name: string;
  kind: "file" | "http";
  rulesCount: number | null;
  sizeBytes: number;
  url?: string;
  path?: string;
}
export type Enumeration = { kind: "interface"; items: InterfaceItem[] } | { kind: "ruleset"; items: RuleSetItem[] };

// Items whose name, label, address, path and addresses contain the filter.
export function filterItems<T extends { name: string }>(items: T[], filter: string): T[] {
  const f = filter.trim().toLowerCase();
  if (!f) return items;
  return items.filter((it) => {
    const x = it as unknown as Record<string, unknown>;
    const hay = [x.name, x.label, x.url, x.path, ...((x.addrs as string[]) ?? [])].filter(Boolean).join(" ").toLowerCase();
    return hay.includes(f);
  });
}

// Removes the name when present, else appends it.
export const toggleEntry = (list: string[], name: string) => (list.includes(name) ? list.filter((x) => x !== name) : [...list, name]);

export function ExclusionEditor(p: {
  title: string;
  chip: string;
  badge?: ReactNode;
  sub: string;
  list: string[];
  onChange: (l: string[]) => void;
  placeholder?: string;
  samples?: string[];
  enumeration?: Enumeration;
}) {
  const { t } = useTranslation("settings");
  const [open, setOpen] = useState(p.list.length > 0);
  const [filter, setFilter] = useState("");
  const had = useRef(p.list.length > 0);
  useEffect(() => {
    // Opens by itself when entries appear.
    if (p.list.length > 0 && !had.current) setOpen(true);
    had.current = p.list.length > 0;
  }, [p.list.length]);

  const e = p.enumeration;
  const shown = e ? filterItems<{ name: string }>(e.items, filter) : [];
  return (
    <div className={`exclusion${open ? " open" : ""}`}>
      <button className="exclusion-head" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span aria-hidden>{open ? "▾" : "▸"}</span>
        <span className="exclusion-title">{p.title}</span>
        <KeyChip name={p.chip} />
        {p.badge}
        <span className={`count-pill${p.list.length ? " accent" : ""}`}>{t("exclusion.count", { count: p.list.length })}</span>
      </button>
      <div className="row-sub">{p.sub}</div>
      {open && (
        <div className="exclusion-body">
          {e && (
            <div className="picker">
              <div className="picker-head">
                <span>
                  {e.kind === "interface" ? t("exclusion.interfaces") : t("exclusion.ruleSets")} · {e.items.length}
                </span>
                {e.items.length > 4 && <input placeholder={t("exclusion.filter")} value={filter} onChange={(ev) => setFilter(ev.target.value)} />}
                <span className="picker-selected">
                  {t("exclusion.selected")} {p.list.length}
                </span>
              </div>
              {shown.length === 0 ? (
                <div className="picker-empty">{t("exclusion.noMatches")}</div>
              ) : (
                <div className="picker-grid">
                  {shown.map((item) => (
                    <label key={item.name} className={`picker-item${e.kind === "interface" && (item as InterfaceItem).status === "down" ? " down" : ""}`}>
                      <input type="checkbox" checked={p.list.includes(item.name)} onChange={() => p.onChange(toggleEntry(p.list, item.name))} />
                      <span className="picker-name">{item.name}</span>
                      {e.kind === "interface" ? (
                        <>
                          {(item as InterfaceItem).status === "down" && <span className="tag">DOWN</span>}
                          <span className="picker-line">
                            {(item as InterfaceItem).label} · {(item as InterfaceItem).addrs[0] ?? t("exclusion.noAddress")}
                          </span>
                        </>
                      ) : (
                        <>
                          <span className={`tag ${(item as RuleSetItem).kind === "file" ? "orange" : "cyan"}`}>{(item as RuleSetItem).kind.toUpperCase()}</span>
                          <span className="picker-line">
                            {(item as RuleSetItem).rulesCount === null ? "—" : t("exclusion.entries", { count: (item as RuleSetItem).rulesCount! })} ·{" "}
                            {formatBytesOrDash((item as RuleSetItem).sizeBytes)}
                          </span>
                        </>
                      )}
                    </label>
                  ))}
                </div>
              )}
              <div className="picker-label">{t("exclusion.addManually")}</div>
            </div>
          )}
          {!e && p.samples && (
            <div className="samples">
              <span className="picker-label">{t("exclusion.common")}</span>
              {p.samples.map((s) => (
                <button
                  key={s}
                  role="checkbox"
                  aria-checked={p.list.includes(s)}
                  className={`sample-chip${p.list.includes(s) ? " on" : ""}`}
                  onClick={() => p.onChange(p.list.includes(s) ? p.list.filter((x) => x !== s) : [...p.list, s])}
                >
                  {s}
                </button>
              ))}
            </div>
          )}
          <ListEditor list={p.list} onChange={p.onChange} placeholder={p.placeholder} />
        </div>
      )}
    </div>
  );
}
