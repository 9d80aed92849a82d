#!/usr/bin/env node
// The profile view's heavy work in headless Chromium, on the page's own
// code (bundled from the view's model): the line diff of two 2,000-line
// configurations (the largest the view still diffs, 4,000,000 table cells)
// and the counting scan of a 5 MB subscription. Budget: under one second
// each (median of the runs); exits 1 over budget. Needs no application:
//   node bench/webui/diff.mjs [--runs=7]
import { createRequire } from "node:module";
import path from "node:path";

const webui = path.resolve(import.meta.dirname, "../../app/webui");
const req = createRequire(path.join(webui, "package.json"));
const { chromium } = req("playwright-core");
const { rolldown } = await import(req.resolve("rolldown"));
const runs = Number((process.argv.find((a) => a.startsWith("--runs=")) ?? "--runs=7").slice(7));
const BUDGET_MS = 1000;

const bundle = await rolldown({ input: path.join(webui, "src/views/profile/model.ts"), logLevel: "silent" });
const { output } = await bundle.generate({ format: "iife", name: "ProfileModel" });

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--headless", "--no-sandbox", "--disable-gpu"] });
try {
  const page = await browser.newPage();
  await page.setContent("<!doctype html><title>bench</title>");
  await page.addScriptTag({ content: output[0].code });
  const result = await page.evaluate((runs) => {
    const M = window.ProfileModel;
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    // Two configurations of 2,000 lines: one line in 50 differs.
    const line = (i) => `    - DOMAIN-SUFFIX,host-${i}.example.com,Proxy-${i % 7}`;
    const a = Array.from({ length: 2000 }, (_, i) => line(i)).join("\n");
    const b = Array.from({ length: 2000 }, (_, i) => (i % 50 === 25 ? `    - DOMAIN,changed-${i}.example.org,DIRECT` : line(i))).join("\n");
    // A 5 MB subscription: 10,000 proxies, 100 groups, rules for the rest.
    const parts = ["mixed-port: 7890", "# generated", "proxies:"];
    for (let i = 0; i < 10000; i++) parts.push(`  - {name: "node-${i}", type: ss, server: 10.${i >> 8 & 255}.${i & 255}.1, port: 443, cipher: aes-128-gcm, password: "p${i}"}`);
    parts.push("proxy-groups:");
    for (let i = 0; i < 100; i++) parts.push(`  - name: group-${i}`, "    type: select", `    proxies: [node-${i}, node-${i + 1}]`);
    parts.push("rules:");
    let size = parts.join("\n").length;
    for (let i = 0; size < 5 * 1024 * 1024; i++) {
      const r = `  - DOMAIN-SUFFIX,site-${i}.example.net,group-${i % 100}`;
      parts.push(r);
      size += r.length + 1;
    }
    const yaml = parts.join("\n");
    const diffMs = [];
    const scanMs = [];
    let diff;
    let counts;
    for (let r = 0; r < runs; r++) {
      let t = performance.now();
      diff = M.lineDiff(a, b);
      diffMs.push(performance.now() - t);
      t = performance.now();
      counts = M.countConfig(yaml);
      scanMs.push(performance.now() - t);
    }
    return {
      diff: { ms: median(diffMs), max: Math.max(...diffMs), added: diff.added, removed: diff.removed, rows: diff.rows.length },
      scan: { ms: median(scanMs), max: Math.max(...scanMs), bytes: yaml.length, ...counts },
    };
  }, runs);
  console.log(`line diff 2,000 × 2,000: median ${result.diff.ms.toFixed(1)} ms (max ${result.diff.max.toFixed(1)} ms), +${result.diff.added} -${result.diff.removed}, ${result.diff.rows} rows`);
  console.log(
    `counting scan of ${(result.scan.bytes / 1048576).toFixed(2)} MB: median ${result.scan.ms.toFixed(1)} ms (max ${result.scan.max.toFixed(1)} ms), ${result.scan.proxies} proxies, ${result.scan.groups} groups, ${result.scan.rules} rules`,
  );
  const over = [result.diff.ms, result.scan.ms].some((ms) => ms >= BUDGET_MS);
  console.log(over ? `over the ${BUDGET_MS} ms budget` : `within the ${BUDGET_MS} ms budget`);
  process.exitCode = over ? 1 : 0;
} finally {
  await browser.close();
}
