// The legal texts' small line markup, rendered as React elements: nothing
// of the service's text is ever read as HTML.
import type { ReactNode } from "react";

export type Block = { kind: "h2" | "h3" | "p"; text: string } | { kind: "ul"; items: string[] };

export function parseLegal(content: string): Block[] {
  const out: Block[] = [];
  let para: string[] = [];
  let list: string[] = [];
  const endPara = () => {
    if (para.length) out.push({ kind: "p", text: para.join(" ") });
    para = [];
  };
  const endList = () => {
    if (list.length) out.push({ kind: "ul", items: list });
    list = [];
  };
  for (const raw of content.replace(/\r\n/g, "\n").split("\n")) {
    const line = raw.trim();
    if (line === "") {
      endPara();
      endList();
    } else if (line.startsWith("# ")) {
      endPara();
      endList();
    } else if (line.startsWith("## ")) {
      endPara();
      endList();
      out.push({ kind: "h2", text: line.slice(3) });
    } else if (line.startsWith("### ")) {
      endPara();
      endList();
      out.push({ kind: "h3", text: line.slice(4) });
    } else if (line.startsWith("- ")) {
      endPara();
      list.push(line.slice(2));
    } else {
      endList();
      para.push(line);
    }
  }
  endPara();
  endList();
  return out;
}

// **bold** runs; everything else is text.
export function inline(text: string): ReactNode[] {
  const parts: ReactNode[] = [];
  const re = /\*\*([^*]+)\*\*/g;
  let last = 0;
  let m: RegExpExecArray | null;
  let k = 0;
  while ((m = re.exec(text))) {
    if (m.index > last) parts.push(text.slice(last, m.index));
    parts.push(<strong key={k++}>{m[1]}</strong>);
    last = m.index + m[0].length;
  }
  if (last < text.length) parts.push(text.slice(last));
  return parts;
}

export function LegalContent({ content }: { content: string }) {
  return (
    <>
      {parseLegal(content).map((b, i) => {
        if (b.kind === "ul")
          return (
            <ul key={i}>
              {b.items.map((it, j) => (
                <li key={j}>{inline(it)}</li>
              ))}
            </ul>
          );
        const Tag = b.kind;
        return <Tag key={i}>{inline(b.text)}</Tag>;
      })}
    </>
  );
}
