// The settings editing controls: every committed change goes to the owning
// draft at once; inputs commit when they lose focus.
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useConfirm } from "../feedback/confirm";
import { cleanNumber, commitCredential, commitHostRow, commitListRow, type Credential, type HostEntry } from "./draft";

export function PageHeader({ title, subtitle, actions }: { title: string; subtitle?: string; actions?: ReactNode }) {
  return (
    <header className="page-header">
      <div>
        <h1 className="page-title">{title}</h1>
        {subtitle && <p className="page-sub">{subtitle}</p>}
      </div>
      {actions && <div className="page-actions">{actions}</div>}
    </header>
  );
}

export function Card({ title, sub, actions, children }: { title?: string; sub?: string; actions?: ReactNode; children: ReactNode }) {
  return (
    <section className="card">
      {(title || actions) && (
        <header className="card-head">
          <div>
            {title && <h2>{title}</h2>}
            {sub && <p className="card-sub">{sub}</p>}
          </div>
          {actions}
        </header>
      )}
      {children}
    </section>
  );
}

export function KeyChip({ name }: { name: string }) {
  return <code className="key-chip">{name}</code>;
}

export function PlatformBadge({ nft }: { nft?: boolean }) {
  return <span className={`platform-badge ${nft ? "cyan" : "orange"}`}>{nft ? "Linux · nftables" : "Linux"}</span>;
}

export function SwitchRow(p: { label: string; sub?: string; badge?: ReactNode; value: boolean; onChange: (v: boolean) => void; disabled?: boolean }) {
  return (
    <div className={`row switch-row${p.disabled ? " disabled" : ""}`}>
      <div className="row-label">
        <span>{p.label}</span>
        {p.badge}
        {p.sub && <div className="row-sub">{p.sub}</div>}
      </div>
      <button
        role="switch"
        aria-checked={p.value}
        aria-label={p.label}
        className={`switch${p.value ? " on" : ""}`}
        onClick={() => !p.disabled && p.onChange(!p.value)}
      >
        <span className="knob" />
      </button>
    </div>
  );
}

export function TextRow(p: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  mono?: boolean;
  placeholder?: string;
  width?: number;
  min?: number;
  max?: number;
}) {
  const [text, setText] = useState(p.value);
  useEffect(() => setText(p.value), [p.value]);
  const bounded = p.min !== undefined && p.max !== undefined;
  return (
    <label className="row text-row">
      <span className="row-label">{p.label}</span>
      <input
        className={p.mono ? "mono" : undefined}
        style={{ width: p.width ?? 240, textAlign: "right" }}
        value={text}
        placeholder={p.placeholder}
        onChange={(e) => setText(e.target.value)}
        onBlur={() => {
          const out = bounded ? cleanNumber(text, p.min!, p.max!) : text;
          setText(out);
          p.onChange(out);
        }}
      />
    </label>
  );
}

export function ChoiceRow<T extends string>(p: { label: string; value: T; options: [T, string][]; onChange: (v: T) => void }) {
  return (
    <div className="row choice-row">
      <span className="row-label">{p.label}</span>
      <div className="segmented" role="radiogroup" aria-label={p.label}>
        {p.options.map(([v, l]) => (
          <button key={v} role="radio" aria-checked={v === p.value} className={v === p.value ? "on" : ""} onClick={() => p.onChange(v)}>
            {l}
          </button>
        ))}
      </div>
    </div>
  );
}

function CommitInput({ value, onCommit, placeholder, ...rest }: { value: string; onCommit: (t: string) => void; placeholder?: string } & Record<string, unknown>) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  return <input {...rest} value={text} placeholder={placeholder} onChange={(e) => setText(e.target.value)} onBlur={() => onCommit(text)} />;
}

export function ListEditor(p: { list: string[]; onChange: (l: string[]) => void; placeholder?: string; above?: ReactNode; splitCommas?: boolean }) {
  const { t } = useTranslation("settings");
  const split = !!p.splitCommas;
  return (
    <div className="list-editor">
      {p.above}
      {p.list.map((entry, i) => (
        <div className="list-row" key={`${i}:${entry}`}>
          <CommitInput value={entry} onCommit={(text) => p.onChange(commitListRow(p.list, i, text, split))} aria-label={entry} />
          <button
            className="row-delete"
            title={t("controls.delete")}
            onClick={() => {
              if (window.confirm(t("controls.deleteConfirm", { name: entry }))) p.onChange(p.list.filter((_, j) => j !== i));
            }}
          >
            ×
          </button>
        </div>
      ))}
      <div className="list-row new" key={`new:${p.list.length}`}>
        <CommitInput value="" placeholder={p.placeholder} onCommit={(text) => text.trim() && p.onChange(commitListRow(p.list, p.list.length, text, split))} />
      </div>
    </div>
  );
}

function HostRow({ row, onCommit, onDelete, placeholders }: { row: HostEntry; onCommit: (r: HostEntry) => void; onDelete?: () => void; placeholders: [string, string] }) {
  const { t } = useTranslation("settings");
  const [domain, setDomain] = useState(row.domain);
  const [value, setValue] = useState(row.value);
  const commit = () => onCommit({ domain, value });
  return (
    <div className="list-row hosts-row">
      <input value={domain} placeholder={placeholders[0]} onChange={(e) => setDomain(e.target.value)} onBlur={commit} />
      <input className="mono" value={value} placeholder={placeholders[1]} onChange={(e) => setValue(e.target.value)} onBlur={commit} />
      {onDelete && (
        <button className="row-delete" title={t("controls.delete")} onClick={onDelete}>
          ×
        </button>
      )}
    </div>
  );
}

export function HostsEditor(p: { list: HostEntry[]; onChange: (l: HostEntry[]) => void; placeholders: [string, string] }) {
  const { t } = useTranslation("settings");
  // Any outside change (a revert) redraws every row.
  const gen = JSON.stringify(p.list);
  return (
    <div className="hosts-editor">
      {p.list.map((row, i) => (
        <HostRow
          key={`${gen}:${i}`}
          row={row}
          placeholders={p.placeholders}
          onCommit={(r) => p.onChange(commitHostRow(p.list, i, r))}
          onDelete={() => window.confirm(t("controls.deleteConfirm", { name: row.domain })) && p.onChange(p.list.filter((_, j) => j !== i))}
        />
      ))}
      <HostRow key={`${gen}:new`} row={{ domain: "", value: "" }} placeholders={p.placeholders} onCommit={(r) => p.onChange(commitHostRow(p.list, p.list.length, r))} />
    </div>
  );
}

export function CredentialsEditor(p: { list: Credential[]; onChange: (l: Credential[]) => void }) {
  const { t } = useTranslation("settings");
  const confirm = useConfirm();
  const [shown, setShown] = useState<boolean[]>([]);
  const commit = (i: number, field: keyof Credential, text: string) => {
    const next = commitCredential(p.list, i, field, text);
    // A removed row takes its reveal toggle with it.
    if (next.length < p.list.length) setShown((s) => s.filter((_, j) => j !== i));
    p.onChange(next);
  };
  const remove = async (i: number) => {
    const ok = await confirm<boolean>({
      title: t("credentials.removeTitle"),
      message: t("credentials.removeMessage"),
      detail: p.list[i].user || t("credentials.emptyUser"),
      confirmText: t("credentials.remove"),
    });
    if (ok) {
      setShown((s) => s.filter((_, j) => j !== i));
      p.onChange(p.list.filter((_, j) => j !== i));
    }
  };
  return (
    <div className="credentials-editor">
      <div className="cred-head">
        <span>{t("credentials.username")}</span>
        <span>
          {t("credentials.password")} <KeyChip name="authentication" />
        </span>
      </div>
      {p.list.map((c, i) => (
        <div className="list-row cred-row" key={`${i}:${c.user}:${c.pass}`}>
          <CommitInput value={c.user} placeholder="user" onCommit={(v) => commit(i, "user", v)} aria-label={t("credentials.username")} />
          <CommitInput value={c.pass} placeholder="••••••••" type={shown[i] ? "text" : "password"} onCommit={(v) => commit(i, "pass", v)} aria-label={t("credentials.password")} />
          {c.pass && (
            <button className="row-eye" title={shown[i] ? t("credentials.hide") : t("credentials.show")} onClick={() => setShown((s) => Object.assign([...s], { [i]: !s[i] }))}>
              👁
            </button>
          )}
          <button className="row-delete" title={t("controls.delete")} onClick={() => void remove(i)}>
            ×
          </button>
        </div>
      ))}
      <div className="list-row cred-row new" key={`new:${p.list.length}`}>
        <CommitInput value="" placeholder={t("credentials.newUser")} onCommit={(v) => commit(p.list.length, "user", v)} />
        <CommitInput value="" type="password" placeholder={t("credentials.newPass")} onCommit={(v) => commit(p.list.length, "pass", v)} />
      </div>
      {p.list.length === 0 && (
        <p className="cred-note">
          {t("credentials.noneBefore")}
          <b className="warn">{t("credentials.noneBold")}</b>
          {t("credentials.noneAfter")}
        </p>
      )}
    </div>
  );
}

export function PendingBar(p: {
  title: string;
  hint: string;
  labels?: string[];
  discardLabel: string;
  saveLabel: string;
  savingLabel: string;
  onSave: () => void;
  onDiscard: () => void;
  saving: boolean;
}) {
  return (
    <div className="pending-bar" role="region" aria-label={p.title}>
      <div>
        <strong>{p.title}</strong>
        <div className="pending-hint">
          {p.labels && p.labels.length > 0 && p.labels.map((l) => `「${l}」`).join("、")}
          {p.hint}
        </div>
      </div>
      <button className="btn" disabled={p.saving} onClick={p.onDiscard}>
        {p.discardLabel}
      </button>
      <button className="btn btn-primary" disabled={p.saving} onClick={p.onSave}>
        {p.saving ? (
          <>
            <span className="spin" aria-hidden /> {p.savingLabel}
          </>
        ) : (
          p.saveLabel
        )}
      </button>
    </div>
  );
}
