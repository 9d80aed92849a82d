import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  base: "/",
  // Build-time settings of the bundle (font size, settings defaults).
  envPrefix: ["VITE_", "VELTRANE_"],
  build: { outDir: "dist", emptyOutDir: true },
  test: { environment: "jsdom" },
});
