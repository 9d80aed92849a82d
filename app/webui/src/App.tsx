import { useEffect, useState } from "react";
import {
  appExitGuardSet,
  appPaths,
  appQuit,
  appVersion,
  launchShouldHide,
  minimizeMainWindow,
  windowClose,
  windowSetFocus,
  windowShow,
  WindowEvents,
  AppEvents,
  type AppPaths,
} from "./ipc";
import { client, errorText } from "./ipc";

const PATH_ROWS: [keyof AppPaths, string][] = [
  ["app_data_dir", "Application data"],
  ["work_dir", "Work"],
  ["assets_dir", "Assets"],
  ["core_dir", "Core"],
  ["log_dir", "Logs"],
  ["resource_dir", "Resources"],
];

export function App() {
  const [paths, setPaths] = useState<AppPaths | null>(null);
  const [version, setVersion] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [events, setEvents] = useState<string[]>([]);

  useEffect(() => {
    let alive = true;
    const cleanups: Promise<() => Promise<void>>[] = [];
    // Nothing runs yet that the exit would have to wind down: an exit
    // request or a close request ends the application at once.
    const quit = (name: string) => {
      if (!alive) return;
      setEvents((e) => [...e, name]);
      appQuit().catch((e) => console.error("[App] quit failed:", errorText(e)));
    };
    cleanups.push(client().listen(AppEvents.exitRequested, () => quit(AppEvents.exitRequested)));
    cleanups.push(client().listen(WindowEvents.closeRequested, () => quit(WindowEvents.closeRequested)));
    appExitGuardSet(true).catch(() => {});
    appPaths()
      .then((p) => alive && setPaths(p))
      .catch((e) => alive && setError(errorText(e)));
    appVersion()
      .then((v) => alive && setVersion(v))
      .catch(() => {});
    launchShouldHide()
      .then(async (hide) => {
        if (hide) return;
        await windowShow();
        await windowSetFocus();
      })
      .catch((e) => console.error("[App] show failed:", errorText(e)));
    return () => {
      alive = false;
      for (const c of cleanups) c.then((off) => off()).catch(() => {});
      appExitGuardSet(false).catch(() => {});
    };
  }, []);

  return (
    <div className="app">
      <header className="titlebar" data-drag-region>
        <div className="buttons">
          <button className="dot close" aria-label="Close" onClick={() => windowClose().catch(() => {})} />
          <button className="dot minimize" aria-label="Minimize" onClick={() => minimizeMainWindow().catch(() => {})} />
        </div>
        <span className="title">TAMRIX</span>
      </header>
      <main>
        <h1>
          TAMRIX <span className="version">{version}</span>
        </h1>
        {error && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        <table className="paths" aria-label="Application directories">
          <tbody>
            {PATH_ROWS.map(([key, label]) => (
              <tr key={key}>
                <th>{label}</th>
                <td data-key={key}>{paths ? paths[key] : "…"}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <section aria-label="Events">
          <h2>Events</h2>
          <ul className="events">
            {events.length === 0 ? <li className="none">none yet</li> : events.map((e, i) => <li key={i}>{e}</li>)}
          </ul>
        </section>
      </main>
    </div>
  );
}
