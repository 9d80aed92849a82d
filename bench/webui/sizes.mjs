#!/usr/bin/env node
// Brotli sizes of the web UI as the application embeds it: the main script,
// the style sheet, each font family and each namespace's texts. The budget:
// the script plus all texts under 400 KB compressed. Run after the web UI's
// build (npm run build in app/webui); exits 1 over budget.
import { brotliCompressSync, constants } from "node:zlib";
import { readFileSync, readdirSync, existsSync } from "node:fs";
import path from "node:path";

const webui = path.resolve(import.meta.dirname, "../../app/webui");
const dist = path.join(webui, "dist", "assets");
if (!existsSync(dist)) {
  console.error(`no build at ${dist}: run npm run build in app/webui`);
  process.exit(1);
}
const BUDGET = 400 * 1024;
const br = (buf) => brotliCompressSync(buf, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
const rows = [];
const files = readdirSync(dist);
let script = 0;
for (const f of files.filter((f) => f.endsWith(".js"))) {
  const raw = readFileSync(path.join(dist, f));
  script += br(raw);
  rows.push([`script ${f}`, raw.length, br(raw)]);
}
for (const f of files.filter((f) => f.endsWith(".css"))) {
  const raw = readFileSync(path.join(dist, f));
  rows.push([`style ${f}`, raw.length, br(raw)]);
}
for (const [family, re] of [["TAMRIX Sans", /^geist-/], ["TAMRIX Mono", /^jetbrains-mono-/], ["TAMRIX CJK", /^noto-sans-sc-/]]) {
  const fonts = files.filter((f) => re.test(f) && f.endsWith(".woff2"));
  const raw = fonts.reduce((n, f) => n + readFileSync(path.join(dist, f)).length, 0);
  const packed = fonts.reduce((n, f) => n + br(readFileSync(path.join(dist, f))), 0);
  rows.push([`fonts ${family} (${fonts.length} files)`, raw, packed]);
}
// The texts are inside the script; each namespace's share, both languages.
let texts = 0;
const locales = path.join(webui, "src", "i18n", "locales");
for (const ns of readdirSync(path.join(locales, "en-US")).map((f) => f.replace(/\.json$/, "")).sort()) {
  const raw = Buffer.from(["en-US", "zh-CN"].map((l) => JSON.stringify(JSON.parse(readFileSync(path.join(locales, l, `${ns}.json`), "utf8")))).join(""));
  texts += br(raw);
  rows.push([`texts ${ns}`, raw.length, br(raw)]);
}
const w = Math.max(...rows.map((r) => r[0].length));
for (const [name, raw, packed] of rows) console.log(`${name.padEnd(w)}  ${kb(raw).padStart(10)}  ${kb(packed).padStart(10)} br`);
const total = script + texts;
console.log(`\nscript + texts: ${kb(total)} brotli, budget ${kb(BUDGET)} (texts are counted again beside the script they ship in)`);
if (total > BUDGET) {
  console.error("over budget");
  process.exit(1);
}
