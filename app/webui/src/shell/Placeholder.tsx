import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { appPaths, type AppPaths } from "../ipc/commands";
import { errorText } from "../ipc/transport";

const PATH_ROWS: (keyof AppPaths)[] = ["app_data_dir", "work_dir", "assets_dir", "core_dir", "log_dir", "resource_dir"];

// Stands in for a view until its own screen is registered; the dashboard's
// shows the application's directories.
export function Placeholder({ view }: { view: string }) {
  const { t } = useTranslation("shell");
  const [paths, setPaths] = useState<AppPaths | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (view !== "dashboard") return;
    let alive = true;
    appPaths()
      .then((p) => alive && setPaths(p))
      .catch((e) => alive && setError(errorText(e)));
    return () => {
      alive = false;
    };
  }, [view]);
  return (
    <section className="view-placeholder" data-view-body={view}>
      <h2>{t(`nav.${view}`)}</h2>
      {view === "dashboard" && (
        <>
          {error && <p role="alert">{error}</p>}
          <table className="paths">
            <tbody>
              {PATH_ROWS.map((k) => (
                <tr key={k}>
                  <th>{k}</th>
                  <td data-key={k}>{paths ? paths[k] : "…"}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
    </section>
  );
}
