import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { regionFlags } from "./scripts/flags.mjs";

export default defineConfig({
  plugins: [react(), regionFlags()],
  base: "/",
  // Build-time settings of the bundle (font size, settings defaults).
  envPrefix: ["VITE_", "VELTRANE_"],
  build: { outDir: "dist", emptyOutDir: true },
  // Tests run on fake clocks; a loaded CI machine must not fail them on
  // wall time, which the default 5 s limit per test would.
  test: { environment: "jsdom", testTimeout: 60_000, setupFiles: ["./src/test/setup.ts"] },
});
