// The region flags of the nodes view: the 4:3 pictures of the flag-icons
// package for every two-letter code, served and emitted at /flags/regions/,
// with the package's licence beside the other licences.
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";

const root = path.resolve(import.meta.dirname, "..");
const pkg = path.join(root, "node_modules/flag-icons");
const dir = path.join(pkg, "flags/4x3");

/** @returns {string[]} */
export const flagCodes = () =>
  readdirSync(dir)
    .filter((f) => /^[a-z]{2}\.svg$/.test(f))
    .map((f) => f.slice(0, 2))
    .sort();

/** @returns {import("vite").Plugin} */
export function regionFlags() {
  return {
    name: "tamrix-region-flags",
    configureServer(server) {
      server.middlewares.use("/flags/regions/", (req, res, next) => {
        const m = /^\/([a-z]{2})\.svg$/.exec(req.url ?? "");
        if (!m || !flagCodes().includes(m[1])) return next();
        res.setHeader("Content-Type", "image/svg+xml");
        res.end(readFileSync(path.join(dir, `${m[1]}.svg`)));
      });
    },
    generateBundle() {
      for (const c of flagCodes()) this.emitFile({ type: "asset", fileName: `flags/regions/${c}.svg`, source: readFileSync(path.join(dir, `${c}.svg`)) });
      this.emitFile({ type: "asset", fileName: "licenses/flag-icons-MIT.txt", source: readFileSync(path.join(pkg, "LICENSE")) });
    },
  };
}
