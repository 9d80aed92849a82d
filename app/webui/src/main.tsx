import "./i18n";
import { startUp } from "./boot/startup";
import "./shell/fonts.css";
import "./style.css";

void startUp(document.getElementById("root")!);
