import "./i18n";
import { AccountView } from "./account/AccountView";
import { SidebarAccount } from "./account/SidebarAccount";
import { startUp } from "./boot/startup";
import { accountRow, pushIndicator, registerView } from "./shell/registry";
import { PushIndicator } from "./subscription/handlers";
import "./views";
import "./shell/fonts.css";
import "./style.css";

registerView("account", AccountView);
accountRow.set(SidebarAccount);
pushIndicator.set(PushIndicator);

void startUp(document.getElementById("root")!);
