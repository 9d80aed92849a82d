import type { Plugin } from "vite";
export declare const flagCodes: () => string[];
export declare function regionFlags(): Plugin;
