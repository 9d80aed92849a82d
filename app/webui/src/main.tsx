import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./i18n";
import { Root } from "./Root";
import "./views";
import { fontSize } from "./shell/storage";
import "./shell/fonts.css";
import "./style.css";

document.documentElement.setAttribute("data-font-size", fontSize(import.meta.env.VELTRANE_FONT_SIZE));

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
