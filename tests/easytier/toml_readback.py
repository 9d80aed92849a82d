#!/usr/bin/env python3
"""Reads every node document of the EasyTier golden files back with tomllib
and compares it with the values its .json twin holds."""
import json
import pathlib
import sys
import tomllib


def main(directory: str) -> int:
    failed = 0
    docs = sorted(pathlib.Path(directory).glob("*.toml"))
    if not docs:
        print(f"no documents in {directory}")
        return 1
    for doc in docs:
        with doc.open("rb") as f:
            got = tomllib.load(f)
        want = json.loads(doc.with_suffix(".json").read_text(encoding="utf-8"))
        if got != want:
            failed += 1
            print(f"{doc.name}: read back {got!r}, want {want!r}")
    print(f"{len(docs) - failed}/{len(docs)} documents read back")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
