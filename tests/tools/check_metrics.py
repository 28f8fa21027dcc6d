#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks a metrics text (standard input) the way a scraper takes it: the
# parser of the Prometheus client library must read it, and it must keep
# the naming rules of Prometheus' own linter: names and label names of
# the allowed characters in snake_case, HELP and TYPE before the samples
# of each metric and only once, counters ending in _total and nothing
# else so, base units (seconds, bytes), no name of the reserved suffixes
# of summaries and histograms, no sample given twice.
#
# Usage: check_metrics.py <METRICS   (exit 0 when good; why not, one line each)
import re
import sys

from prometheus_client.parser import text_string_to_metric_families

NAME = re.compile(r"^[a-zA-Z_:][a-zA-Z0-9_:]*$")
LABEL = re.compile(r"^[a-zA-Z_][a-zA-Z0-9_]*$")
NOT_BASE = ["milliseconds", "microseconds", "nanoseconds", "minutes", "hours", "days", "weeks",
            "kilobytes", "megabytes", "gigabytes", "terabytes", "kibibytes", "mebibytes",
            "gibibytes", "percent", "fahrenheit", "kelvin"]
RESERVED = ("_count", "_sum", "_bucket")


def problems(text):
    out = []
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as e:  # the parser says why in its own words
        return ["the parser refuses the text: %s" % e]
    if not families:
        out.append("no metrics at all")
    helps, types, seen = {}, {}, set()
    for n, line in enumerate(text.splitlines(), 1):
        where = "line %d" % n
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            parts = line.split(" ", 3)
            if len(parts) < 4 or not parts[3].strip():
                out.append("%s: %s without text" % (where, parts[1]))
                continue
            kind, name = parts[1], parts[2]
            table = helps if kind == "HELP" else types
            if name in table:
                out.append("%s: a second %s for %s" % (where, kind, name))
            if name in seen:
                out.append("%s: %s of %s after its samples" % (where, kind, name))
            table[name] = parts[3].strip()
            continue
        if not line or line.startswith("#"):
            continue
        m = re.match(r"^([^{ ]+)(\{[^}]*\})?\s", line)
        if not m:
            out.append("%s: not a sample: %s" % (where, line))
            continue
        name = m.group(1)
        if name in seen and m.group(0) in seen:
            out.append("%s: %s given twice" % (where, m.group(0).strip()))
        seen.add(name)
        seen.add(m.group(0))
        if name not in types or name not in helps:
            out.append("%s: %s without HELP and TYPE before it" % (where, name))
    for name, kind in types.items():
        if not NAME.match(name):
            out.append("%s: not a metric name" % name)
        if name != name.lower():
            out.append("%s: names are snake_case, not camelCase" % name)
        if kind == "counter" and not name.endswith("_total"):
            out.append("%s: a counter's name ends in _total" % name)
        if kind != "counter" and name.endswith("_total"):
            out.append("%s: only a counter's name ends in _total" % name)
        if kind not in ("histogram", "summary") and name.endswith(RESERVED):
            out.append("%s: _count, _sum and _bucket are for summaries and histograms" % name)
        for unit in NOT_BASE:
            if "_" + unit in name:
                out.append("%s: give %s in base units (seconds, bytes)" % (name, unit))
    for family in families:
        for s in family.samples:
            for label in s.labels:
                if not LABEL.match(label) or label.startswith("__"):
                    out.append("%s: %s is not a label name" % (s.name, label))
    return out


def main():
    found = problems(sys.stdin.read())
    for p in found:
        print(p)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
