import { useCallback, useMemo, useState } from "react";

// Dirty is a comparison of the JSON texts, not a flag.
export function same(a: unknown, b: unknown): boolean {
  try {
    return JSON.stringify(a) === JSON.stringify(b);
  } catch {
    return a === b;
  }
}

// One edited record: the value last loaded or saved, and the draft.
export function useDraft<T extends object>(initial: T) {
  const [state, setState] = useState({ applied: initial, draft: initial });
  const set = useCallback(
    (change: Partial<T> | ((d: T) => T)) =>
      setState((s) => ({ ...s, draft: typeof change === "function" ? change(s.draft) : { ...s.draft, ...change } })),
    [],
  );
  const save = useCallback(() => setState((s) => ({ ...s, applied: s.draft })), []);
  const revert = useCallback(() => setState((s) => ({ ...s, draft: s.applied })), []);
  const reinit = useCallback((v: T) => setState({ applied: v, draft: v }), []);
  const dirty = useMemo(() => !same(state.applied, state.draft), [state]);
  return { applied: state.applied, draft: state.draft, dirty, set, save, revert, reinit };
}

// Digits only, at most 15 read, clamped; empty stays empty.
export function cleanNumber(text: string, min: number, max: number): string {
  const digits = text.replace(/\D/g, "");
  if (digits === "") return "";
  return String(Math.min(max, Math.max(min, Number(digits.slice(0, 15)))));
}

export function pieces(text: string, splitCommas: boolean): string[] {
  if (splitCommas)
    return text
      .split(",")
      .map((s) => s.trim())
      .filter(Boolean);
  return text.trim() === "" ? [] : [text];
}

// The list after leaving row i (the trailing new row is i === list.length).
export function commitListRow(list: string[], i: number, text: string, splitCommas: boolean): string[] {
  const p = pieces(text, splitCommas);
  if (i >= list.length) return [...list, ...p];
  return [...list.slice(0, i), ...p, ...list.slice(i + 1)];
}

export interface HostEntry {
  domain: string;
  value: string;
}
export function commitHostRow(list: HostEntry[], i: number, row: HostEntry): HostEntry[] {
  const blank = row.domain.trim() === "" && row.value.trim() === "";
  if (i >= list.length) return blank ? list : [...list, row];
  if (blank) return list.filter((_, j) => j !== i);
  return list.map((r, j) => (j === i ? row : r));
}

export interface Credential {
  user: string;
  pass: string;
}
export function commitCredential(list: Credential[], i: number, field: keyof Credential, text: string): Credential[] {
  if (i >= list.length) return text.trim() === "" ? list : [...list, { user: "", pass: "", [field]: text }];
  const row = { ...list[i], [field]: text };
  if (row.user.trim() === "" && row.pass.trim() === "") return list.filter((_, j) => j !== i);
  return list.map((r, j) => (j === i ? row : r));
}
