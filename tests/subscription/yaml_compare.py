#!/usr/bin/env python3
"""Compares two YAML files as ordered trees with python3-yaml's C loader.

Tags other than the core schema's are kept as (tag, value) pairs, so a tag
that was lost or added counts as a difference. Prints the first difference
and exits 1 when the trees differ."""
import sys

import yaml


class Loader(yaml.CSafeLoader):
    pass


def _tagged(loader, suffix, node):
    if isinstance(node, yaml.ScalarNode):
        return ("!" + suffix, loader.construct_scalar(node))
    if isinstance(node, yaml.SequenceNode):
        return ("!" + suffix, loader.construct_sequence(node, deep=True))
    return ("!" + suffix, loader.construct_mapping(node, deep=True))


Loader.add_multi_constructor("!", _tagged)


def ordered(v):
    if isinstance(v, dict):
        return [("map", [(ordered(k), ordered(x)) for k, x in v.items()])]
    if isinstance(v, list):
        return [ordered(x) for x in v]
    if isinstance(v, tuple):
        return tuple(ordered(x) for x in v)
    return (type(v).__name__, v)


def diff(a, b, path):
    if type(a) != type(b):
        return f"{path}: {a!r} != {b!r}"
    if isinstance(a, (list, tuple)):
        if len(a) != len(b):
            return f"{path}: {len(a)} items != {len(b)} items: {a!r} != {b!r}"
        for i, (x, y) in enumerate(zip(a, b)):
            d = diff(x, y, f"{path}[{i}]")
            if d:
                return d
        return None
    return None if a == b else f"{path}: {a!r} != {b!r}"


def main():
    trees = []
    for name in sys.argv[1:3]:
        with open(name, encoding="utf-8") as f:
            trees.append(ordered(yaml.load(f, Loader=Loader)))
    d = diff(trees[0], trees[1], "$")
    if d:
        print(d)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
