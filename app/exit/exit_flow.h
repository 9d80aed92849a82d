// The exit path: the run-event callback for exit requests, bringing the
// main window back, and the bodies of the exit and single-instance commands.
#pragma once

#include "app/exit/exit_coordinator.h"
#include "app/shell/app.h"

namespace tamrix::exit {

// An exit request from the event loop; true when it must be prevented.
bool OnExitRequested(App& app);
// The loop is ending.
void OnExit(App& app);
// Shows, restores and focuses the main window, rebuilding it when missing.
void FocusMainWindow(App& app);

void AppExitGuardSet(ExitCoordinator& coord, bool armed);
// Marks the ritual done and asks the shell to exit with code 0.
void AppQuit(App& app, ExitCoordinator& coord);
// Whether the window starts hidden: silent start and launched at login.
bool LaunchShouldHide(App& app, bool silent);
void ReleaseInstanceLock(App& app);

}  // namespace tamrix::exit
