#!/usr/bin/env python3
"""Flags a co_await used as (part of) an if/while condition.

g++ 12 miscompiles a coroutine that awaits inside a condition and later
co_returns a temporary built in place (`co_return Error(...)`, `T{...}`):
the frame is corrupted and the program crashes when the coroutine resumes.
Awaiting into a named value first is safe, as is a condition declaration:
`if (auto r = co_await f(); !r) ...` or `if (auto e = co_await f()) ...`.
"""
import pathlib
import re
import sys

ROOTS = ["core", "app", "tests", "fuzz", "bench"]
SKIP_DIRS = {"node_modules", "third_party"}


def strip(src: str) -> str:
    """Blanks comments and string/char literals, keeping offsets and newlines."""
    out = []
    i, n = 0, len(src)
    while i < n:
        c = src[i]
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in src[i:j]))
            i = j
        elif src.startswith('R"', i) and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', src[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = src.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append("".join(ch if ch == "\n" else " " for ch in src[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and src[j] != c:
                j += 2 if src[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


COND = re.compile(r"\b(if|while)\s*(constexpr\s*)?\(")
AWAIT = re.compile(r"\bco_await\b")
DECL = re.compile(r"\s*(const\s+)?[A-Za-z_][\w:<>, ]*?[\s&*]+[A-Za-z_]\w*\s*=(?!=)")


def top_level_semicolon(s: str) -> int:
    depth = 0
    for i, c in enumerate(s):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == ";" and depth == 0:
            return i
    return -1


def check(path: pathlib.Path):
    text = strip(path.read_text(encoding="utf-8", errors="replace"))
    for m in COND.finditer(text):
        start = m.end()
        depth, j = 1, start
        while j < len(text) and depth:
            if text[j] == "(":
                depth += 1
            elif text[j] == ")":
                depth -= 1
            j += 1
        cond = text[start : j - 1]
        # The initialiser of a declaration (`if (auto r = co_await f(); r)`,
        # `if (auto e = (co_await f()).ec)`) is a named value: fine.
        init_end = 0
        decl = DECL.match(cond)
        if decl:
            semi = top_level_semicolon(cond)
            init_end = semi if semi >= 0 else len(cond)
        for a in AWAIT.finditer(cond):
            if a.start() < init_end:
                continue
            line = text.count("\n", 0, start + a.start()) + 1
            yield line


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    bad = []
    for r in ROOTS:
        for p in sorted((root / r).rglob("*")):
            if p.suffix not in (".cpp", ".h", ".hpp", ".cc") or SKIP_DIRS & set(p.parts):
                continue
            for line in check(p):
                bad.append(f"{p.relative_to(root)}:{line}")
    for b in bad:
        print(f"{b}: co_await inside a condition; await into a named value first (g++ 12 miscompiles it)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
