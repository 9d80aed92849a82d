#!/usr/bin/env python3
"""Flags co_await shapes that g++ 12 miscompiles.

1. A co_await used as (part of) an if/while condition, in a coroutine that
   later co_returns a temporary built in place (`co_return Error(...)`,
   `T{...}`): the frame is corrupted and the program crashes when the
   coroutine resumes. Awaiting into a named value first is safe, as is a
   condition declaration: `if (auto r = co_await f(); !r) ...` or
   `if (auto e = co_await f()) ...`.
2. A co_await whose operand's arguments hold another co_await
   (`co_await Dial(co_await this_coro::executor, Addr{...})`): the
   temporaries built around the inner await are destroyed twice or not at
   all. Await the inner value into a named variable first.
3. A co_await as a branch of a conditional expression
   (`auto r = x ? co_await f() : co_await g();`): the result is freed
   wrongly. Declare the value and assign it in an if/else.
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


def operand_end(text: str, i: int) -> int:
    """End of the operand of the co_await that ends at i: the first of
    `;` `,` `?` `:` `{` `}` or an unmatched closer at depth 0."""
    depth, n = 0, len(text)
    while i < n:
        c = text[i]
        if c in "([":
            depth += 1
        elif c in ")]":
            if depth == 0:
                return i
            depth -= 1
        elif c == "{":
            # A lambda body or a braced temporary: skip it whole, its own
            # co_awaits belong to another coroutine or are flagged on their own.
            d, j = 1, i + 1
            while j < n and d:
                d += {"{": 1, "}": -1}.get(text[j], 0)
                j += 1
            if depth == 0:
                return i
            i = j
            continue
        elif depth == 0 and (c in ";,?}" or (c == ":" and text[i + 1 : i + 2] != ":" and text[i - 1] != ":")):
            return i
        i += 1
    return n


def nested_awaits(path: pathlib.Path):
    text = strip(path.read_text(encoding="utf-8", errors="replace"))
    for a in AWAIT.finditer(text):
        end = operand_end(text, a.end())
        operand = text[a.end() : end]
        # Only awaits inside the operand's own parentheses, outside braces.
        depth = 0
        skip = 0
        for k, c in enumerate(operand):
            if c == "{":
                skip += 1
            elif c == "}":
                skip -= 1
            elif c in "([":
                depth += 1
            elif c in ")]":
                depth -= 1
            elif depth > 0 and not skip and operand.startswith("co_await", k) and (k == 0 or not (operand[k - 1].isalnum() or operand[k - 1] == "_")):
                yield text.count("\n", 0, a.start()) + 1
                break


def conditional_awaits(path: pathlib.Path):
    text = strip(path.read_text(encoding="utf-8", errors="replace"))
    for a in AWAIT.finditer(text):
        k = a.start() - 1
        while k >= 0 and text[k].isspace():
            k -= 1
        if k < 0:
            continue
        branch = text[k] == "?"
        if text[k] == ":" and text[k - 1] != ":" and text[k + 1] != ":":
            stmt = max(text.rfind(c, 0, k) for c in ";{}")
            branch = "?" in text[stmt + 1 : k]
        if branch:
            yield text.count("\n", 0, a.start()) + 1


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    bad = []
    for r in ROOTS:
        for p in sorted((root / r).rglob("*")):
            if p.suffix not in (".cpp", ".h", ".hpp", ".cc") or SKIP_DIRS & set(p.parts):
                continue
            for line in check(p):
                bad.append(f"{p.relative_to(root)}:{line}: co_await inside a condition")
            for line in nested_awaits(p):
                bad.append(f"{p.relative_to(root)}:{line}: co_await inside another co_await's arguments")
            for line in conditional_awaits(p):
                bad.append(f"{p.relative_to(root)}:{line}: co_await as a branch of a conditional expression")
    for b in dict.fromkeys(bad):
        print(f"{b}; await into a named value first (g++ 12 miscompiles it)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
