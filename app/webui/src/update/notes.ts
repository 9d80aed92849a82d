// The release notes' small Markdown subset: "### Heading" opens a group,
// "- text" adds an entry, "**scope**: text" tags the entry.
export interface NoteEntry {
  scope: string | null;
  text: string;
}
export interface NoteGroup {
  title: string;
  color: string;
  entries: NoteEntry[];
}

const COLORS: Record<string, string> = { Features: "var(--accent)", "Bug Fixes": "#ffb454", Refactor: "#7aa2f7" };
export const groupColor = (title: string) => COLORS[title] ?? "var(--fg-2)";

export function parseNotes(body: string | null | undefined): NoteGroup[] {
  const groups: NoteGroup[] = [];
  let open: NoteGroup | null = null;
  for (const raw of (body ?? "").split(/\r?\n/)) {
    const line = raw.trim();
    const heading = /^###\s+(.+)$/.exec(line);
    if (heading) {
      open = { title: heading[1].trim(), color: groupColor(heading[1].trim()), entries: [] };
      groups.push(open);
      continue;
    }
    const item = /^-\s+(.+)$/.exec(line);
    if (!item || !open) continue;
    const scoped = /^\*\*(.+?)\*\*:\s*(.*)$/.exec(item[1]);
    open.entries.push(scoped ? { scope: scoped[1], text: scoped[2] } : { scope: null, text: item[1] });
  }
  return groups.filter((g) => g.entries.length > 0);
}

// "42 %" with a known length, else the MiB received so far.
export function progressText(downloaded: number, total: number): string {
  if (total > 0) return `${Math.min(100, Math.round((downloaded / total) * 100))} %`;
  return `${(downloaded / 1048576).toFixed(1)} MB`;
}
