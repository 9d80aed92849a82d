// Arbitrary text into the rule-line parser, the configuration scan and the
// line diff, from a fixed seed so that a failure repeats.
import { describe, expect, it } from "vitest";
import { countConfig, lineDiff, splitLines } from "./profile/model";
import { lineRow, parseRuleLine, setLineRow, splitMatch } from "./rules/model";

function rng(seed: number) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const ALPHABET = [..."abcXYZ019 ,,,((()))\n\n\t#:-{}_.*/\\'\"", "MATCH", "AND", "SUB-RULE", "name", "rules:", "proxies:", "proxy-groups:", "  - ", "é", "🇯🇵", "\u0130", "\r"];
function text(r: () => number, max: number) {
  const n = Math.floor(r() * max);
  let s = "";
  for (let i = 0; i < n; i++) s += ALPHABET[Math.floor(r() * ALPHABET.length)];
  return s;
}

describe("arbitrary input", () => {
  const r = rng(0x5eed);
  it("the rule-line parser returns text fields from the line", () => {
    for (let i = 0; i < 3000; i++) {
      const line = text(r, 40);
      const p = parseRuleLine(line);
      for (const f of [p.type, p.value, p.target]) expect(typeof f).toBe("string");
      expect(p.type.length).toBeLessThanOrEqual(line.length);
      if (p.value !== "—") expect(p.value.length).toBeLessThanOrEqual(line.length);
      if (p.target !== "—") expect(line).toContain(p.target);
      expect(lineRow(line, i).ord).toBe(i);
      expect(setLineRow(line, 1).value.length).toBeLessThanOrEqual(line.length);
      const m = splitMatch(line, text(r, 3));
      if (m) expect(m.join("")).toBe(line);
    }
  });
  it("the configuration scan counts at most one item a line", () => {
    for (let i = 0; i < 500; i++) {
      const y = text(r, 400);
      const c = countConfig(y);
      expect(c.lines).toBe(splitLines(y).length);
      expect(c.proxies + c.groups + c.rules).toBeLessThanOrEqual(c.lines);
      for (const v of Object.values(c)) expect(Number.isInteger(v) && v >= 0).toBe(true);
    }
  });
  it("the diff accounts for every line of both texts", () => {
    for (let i = 0; i < 300; i++) {
      const a = text(r, 120);
      const b = r() < 0.3 ? a.replace(/a/g, "b") : text(r, 120);
      const d = lineDiff(a, b);
      if (d.kind !== "ok") throw new Error(d.kind);
      const A = splitLines(a).length;
      const B = splitLines(b).length;
      expect(d.unchanged + d.removed).toBe(A);
      expect(d.unchanged + d.added).toBe(B);
      const drawn = d.rows.reduce((n, row) => n + (row.kind === "fold" ? row.count! : 1), 0);
      expect(drawn).toBe(d.unchanged + d.added + d.removed);
      for (const row of d.rows) {
        if (row.a !== null) expect(row.a).toBeGreaterThanOrEqual(1), expect(row.a).toBeLessThanOrEqual(A);
        if (row.b !== null) expect(row.b).toBeGreaterThanOrEqual(1), expect(row.b).toBeLessThanOrEqual(B);
      }
    }
  });
});
