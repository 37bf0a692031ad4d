#!/usr/bin/env python3
"""Where a callgrind dump's instructions went: the self cost of each shared object and of the
top functions, per MiB moved when given, e.g. for the dumps `road_bench --count` keeps:

    bench/callgrind_by_object.py /tmp/road_bench_callgrind.build0.agent 64

Functions of libraries without symbols show as their address in the object."""
import collections
import re
import sys

NAME = re.compile(r"\((\d+)\)(?: (.*))?")


def self_costs(path):
    """Self instruction counts by object and by (object, function)."""
    names = {}
    obj = fn = None
    after_call = False
    by_obj = collections.Counter()
    by_fn = collections.Counter()
    with open(path) as dump:
        for line in dump:
            line = line.rstrip("\n")
            key, sep, value = line.partition("=")
            if sep and key in ("ob", "fn", "cob", "cfn", "fl", "fi", "fe", "cfi", "cfl"):
                kind = key[1:] if key in ("cob", "cfn", "cfi", "cfl") else key
                match = NAME.match(value)
                if match:
                    if match.group(2) is not None:
                        names[(kind, match.group(1))] = match.group(2)
                    value = names.get((kind, match.group(1)), value)
                if key == "ob":
                    obj = value
                elif key == "fn":
                    fn = value
                continue
            if key == "calls" and sep:
                after_call = True  # the next cost line is the call's, not this function's
                continue
            if line and (line[0].isdigit() or line[0] in "+-*"):
                if after_call:
                    after_call = False
                    continue
                fields = line.split()
                if len(fields) >= 2:
                    cost = int(fields[1])
                    by_obj[obj] += cost
                    by_fn[(obj, fn)] += cost
    return by_obj, by_fn


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: callgrind_by_object.py DUMP [MIB]")
    per = float(sys.argv[2]) if len(sys.argv) == 3 else 1.0
    unit = "M/MiB" if len(sys.argv) == 3 else "M"
    by_obj, by_fn = self_costs(sys.argv[1])
    total = sum(by_obj.values()) or 1
    print(f"total {total / per / 1e6:.2f} {unit}")
    for obj, cost in by_obj.most_common(8):
        print(f"  {cost / per / 1e6:7.2f} {unit} {100 * cost / total:5.1f}%  {obj.split('/')[-1]}")
    print("top functions:")
    for (obj, fn), cost in by_fn.most_common(12):
        print(f"  {cost / per / 1e6:7.2f} {unit} {100 * cost / total:5.1f}%  "
              f"{obj.split('/')[-1]}: {fn[:110]}")


if __name__ == "__main__":
    main()
