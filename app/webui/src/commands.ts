// One wrapper per command, so that callers never spell command names.
import { client } from "./ipc";

export interface AppPaths {
  resource_dir: string;
  app_data_dir: string;
  core_dir: string;
  assets_dir: string;
  work_dir: string;
  log_dir: string;
}

export const appPaths = () => client().invoke<AppPaths>("app_paths");
export const appQuit = () => client().invoke<null>("app_quit");
export const appExitGuardSet = (armed: boolean) => client().invoke<null>("app_exit_guard_set", { armed });
export const launchShouldHide = () => client().invoke<boolean>("launch_should_hide");
export const minimizeMainWindow = () => client().invoke<null>("minimize_main_window");

export const windowShow = () => client().invoke<null>("plugin:window|show");
export const windowSetFocus = () => client().invoke<null>("plugin:window|set_focus");
export const windowClose = () => client().invoke<null>("plugin:window|close");
export const appVersion = () => client().invoke<string>("plugin:app|version");

export const EXIT_REQUESTED = "app:exit-requested";
// The shell's close request of the current window; listening to it
// prevents the close.
export const CLOSE_REQUESTED = "window:close-requested";
