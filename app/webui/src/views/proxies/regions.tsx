// Regions of node names: the flag characters first, then a keyword table of
// aliases and localised region names; flags drawn from the assets or as a
// coloured badge.
import type { ReactNode } from "react";
import { FLAG_CODES } from "./flagCodes";
import "./regions.css";

const ALIASES: [string, string][] = [
  ["中国香港", "HK"], ["中国台湾", "TW"], ["中国澳门", "MO"], ["中国", "CN"], ["new jersey", "US"], ["港", "HK"], ["狮城", "SG"],
  ["湾湾", "TW"], ["台灣", "TW"], ["臺灣", "TW"], ["澳洲", "AU"], ["东京", "JP"], ["大阪", "JP"], ["首尔", "KR"], ["首爾", "KR"],
  ["伦敦", "UK"], ["倫敦", "UK"], ["洛杉矶", "US"], ["纽约", "US"], ["圣何塞", "US"], ["硅谷", "US"], ["西雅图", "US"], ["法兰克福", "DE"],
  ["巴黎", "FR"], ["莫斯科", "RU"], ["迪拜", "AE"], ["曼谷", "TH"], ["河内", "VN"], ["胡志明", "VN"], ["吉隆坡", "MY"], ["雅加达", "ID"],
  ["马尼拉", "PH"], ["孟买", "IN"], ["悉尼", "AU"], ["多伦多", "CA"], ["温哥华", "CA"], ["阿姆斯特丹", "NL"], ["hk", "HK"], ["tw", "TW"],
  ["jp", "JP"], ["sg", "SG"], ["us", "US"], ["kr", "KR"], ["uk", "UK"], ["de", "DE"], ["fr", "FR"], ["nl", "NL"], ["au", "AU"],
  ["ca", "CA"], ["ru", "RU"], ["tr", "TR"], ["th", "TH"], ["vn", "VN"], ["ph", "PH"], ["my", "MY"], ["br", "BR"], ["hkg", "HK"],
  ["tpe", "TW"], ["nrt", "JP"], ["hnd", "JP"], ["kix", "JP"], ["sin", "SG"], ["icn", "KR"], ["lax", "US"], ["sjc", "US"], ["lhr", "UK"],
  ["fra", "DE"], ["ams", "NL"], ["syd", "AU"], ["yyz", "CA"],
];
export const ALIAS_COUNT = ALIASES.length;

const CJK = /[\u3040-\u30ff\u3400-\u9fff]/;
const RI_A = 0x1f1e6;
const isRI = (cp: number | undefined) => cp !== undefined && cp >= RI_A && cp <= 0x1f1ff;
const uk = (code: string) => (code === "GB" ? "UK" : code);

interface Key {
  key: string;
  code: string;
  cjk: boolean;
}
let table: Key[] | null = null;
export let tableBuilds = 0;

// Retired codes (DD, YU, ...) carry the name of their successor; left in,
// "Germany" would read as DD, which has no flag.
function retired(code: string): boolean {
  try {
    return Intl.getCanonicalLocales(`und-${code}`)[0] !== `und-${code}`;
  } catch {
    return false;
  }
}

function buildTable(): Key[] {
  tableBuilds++;
  const seen = new Set<string>();
  const out: Key[] = [];
  const add = (key: string, code: string) => {
    if (seen.has(key)) return;
    seen.add(key);
    out.push({ key, code, cjk: CJK.test(key) });
  };
  for (const [k, c] of ALIASES) add(k, c);
  const A = 65;
  for (const lang of ["zh", "zh-Hant", "en"]) {
    for (const style of ["long", "short"] as const) {
      let names: Intl.DisplayNames;
      try {
        names = new Intl.DisplayNames([lang], { type: "region", style, fallback: "none" });
      } catch {
        continue;
      }
      for (let a = 0; a < 26; a++)
        for (let b = 0; b < 26; b++) {
          const code = String.fromCharCode(A + a, A + b);
          if (retired(code)) continue;
          let name: string | undefined;
          try {
            name = names.of(code);
          } catch {
            name = undefined;
          }
          if (!name || name === code) continue;
          add(CJK.test(name) ? name : name.toLowerCase(), code);
        }
    }
  }
  // Longest first; Array.prototype.sort is stable.
  return out.sort((x, y) => y.key.length - x.key.length);
}

const wordChar = (c: string | undefined) => c !== undefined && /[A-Za-z0-9]/.test(c);

function bounded(hay: string, key: string): boolean {
  for (let i = hay.indexOf(key); i !== -1; i = hay.indexOf(key, i + 1)) {
    if (!wordChar(hay[i - 1]) && !wordChar(hay[i + key.length])) return true;
  }
  return false;
}

export function regionOf(name: string): string | null {
  if (!name) return null;
  const cps = Array.from(name, (ch) => ch.codePointAt(0)!);
  for (let i = 0; i + 1 < cps.length; i++) {
    if (isRI(cps[i]) && isRI(cps[i + 1])) return uk(String.fromCharCode(65 + cps[i] - RI_A, 65 + cps[i + 1] - RI_A));
  }
  table ??= buildTable();
  const lower = name.toLowerCase();
  for (const e of table) {
    if (e.cjk ? name.includes(e.key) : bounded(lower, e.key)) return uk(e.code);
  }
  return null;
}

const RI_PAIR = /[\u{1F1E6}-\u{1F1FF}]{2}/gu;

export function stripFlags(name: string): string {
  return name.replace(RI_PAIR, "").replace(/\s{2,}/g, " ").trim();
}

const BADGE: Record<string, string> = {
  HK: "#ff7a7a", JP: "#ff9f9f", SG: "#ffd07a", TW: "#a8e07a", US: "#7ad0ff", UK: "#9da8ff",
  DE: "#c9a3ff", KR: "#ff9ad8", CA: "#ff7ab0", NL: "#ffba7a", AU: "#9affc9",
};

export function badgeColour(code: string): string {
  if (BADGE[code]) return BADGE[code];
  let h = 0;
  for (const ch of code) h = (h * 31 + ch.charCodeAt(0)) % 360;
  return `hsl(${h} 62% 72%)`;
}

export const flagImage = (code: string) => (code === "UK" ? "gb" : code.toLowerCase());

export function RegionFlag({ code }: { code: string | null | undefined }) {
  if (!code) return null;
  const img = flagImage(code);
  if (FLAG_CODES.has(img))
    return <img className="region-flag" src={`/flags/regions/${img}.svg`} alt={code} width="16" height="12" style={{ width: "1.333em", height: "1em" }} />;
  return (
    <span className="region-badge" data-code={code} style={{ background: badgeColour(code) }}>
      {code}
    </span>
  );
}

// The text with every pair of flag characters drawn as a region flag.
export function WithFlags({ text }: { text: string }) {
  const parts: ReactNode[] = [];
  let last = 0;
  for (const m of text.matchAll(RI_PAIR)) {
    if (m.index > last) parts.push(text.slice(last, m.index));
    const cps = Array.from(m[0], (c) => c.codePointAt(0)! - RI_A);
    parts.push(<RegionFlag key={m.index} code={String.fromCharCode(65 + cps[0], 65 + cps[1])} />);
    last = m.index + m[0].length;
  }
  if (last < text.length) parts.push(text.slice(last));
  return <>{parts}</>;
}

// A node's name with a flag: its own flag characters where it has them,
// else the flag of the region the name tells, as the dashboard shows it.
export function NodeName({ name }: { name: string }) {
  if (/[\u{1F1E6}-\u{1F1FF}]{2}/u.test(name)) return <WithFlags text={name} />;
  const code = regionOf(name);
  return (
    <>
      {code && <RegionFlag code={code} />}
      {code && <span className="region-gap" aria-hidden />}
      {name}
    </>
  );
}
