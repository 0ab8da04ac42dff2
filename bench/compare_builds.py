#!/usr/bin/env python3
"""Puts two builds' benchmark figures side by side, from the processes that
scripts/bench-compare ran: a manifest (round, side, benchmark, file, load
average) next to one brisk_bench JSON file per process.

Every ratio is taken within one round (after over before, or A over B within
the after build) and summarised as the median of the rounds with the
interquartile range of the rounds' ratios; the ratio of two medians is never
used. A figure that one build does not have is left out of the table."""

import argparse
import csv
import json
import os
import statistics
import sys

# counter: (label, which way is better)
COUNTERS = {
    "calls_per_s": ("calls/s", "higher"),
    "median_us": ("median us", "lower"),
    "p99_us": ("p99 us", "lower"),
    "steady_median_us": ("steady median us", "lower"),
    "steady_p99_us": ("steady p99 us", "lower"),
    "ns_per_call": ("ns/call", "lower"),
    "warm_ns_per_call": ("warm ns/call", "lower"),
    "bytes_per_call": ("bytes/call", "lower"),
}
DROPPED = ("iterations:", "repeats:", "manual_time", "real_time")


def short_name(run_name):
    return "/".join(p for p in run_name.split("/") if not p.startswith(DROPPED))


def figures(path):
    """{(benchmark, counter): value} of one process, medians of repetitions."""
    # A build without the benchmark leaves no file, or an empty one.
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return {}
    with open(path) as f:
        doc = json.load(f)
    values = {}
    for b in doc.get("benchmarks", []):
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        name = short_name(b.get("run_name", b["name"]))
        for counter in COUNTERS:
            if counter in b:
                values.setdefault((name, counter), []).append(float(b[counter]))
    return {key: statistics.median(v) for key, v in values.items()}


def quartiles(values):
    """The interquartile range; with fewer than four rounds, the whole range."""
    values = sorted(values)
    if len(values) < 4:
        return values[0], values[-1]
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def summary_row(label, ratios):
    low, high = quartiles(ratios)
    return f"| {label} | {statistics.median(ratios):.3f} | {low:.3f} to {high:.3f} | {len(ratios)} |"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("manifest")
    parser.add_argument("--pair", action="append", default=[],
                        help="A,B, the ratio of benchmark A to B within the after build")
    args = parser.parse_args()
    base = os.path.dirname(os.path.abspath(args.manifest))

    rounds = {}  # round -> side -> {(benchmark, counter): value}
    loads = []
    with open(args.manifest) as f:
        for row in csv.DictReader(f, delimiter="\t"):
            side = rounds.setdefault(int(row["round"]), {}).setdefault(row["side"], {})
            side.update(figures(os.path.join(base, row["file"])))
            loads.append(float(row["load_avg"].split()[0]))
    if not rounds:
        sys.exit("compare_builds.py: no measurements")

    keys = sorted({k for r in rounds.values() for k in r.get("after", {})})
    print(f"Load average (1 min) during the run: {min(loads):.2f} to {max(loads):.2f}")
    print()
    print("| Figure | Better when | Median after/before | Interquartile range | Rounds |")
    print("|---|---|---|---|---|")
    for key in keys:
        ratios = [r["after"][key] / r["before"][key] for r in rounds.values()
                  if key in r.get("before", {}) and key in r.get("after", {})
                  and r["before"][key] > 0]
        if not ratios:
            continue
        unit, better = COUNTERS[key[1]]
        low, high = quartiles(ratios)
        print(f"| {key[0]}, {unit} | {better} | {statistics.median(ratios):.3f} | "
              f"{low:.3f} to {high:.3f} | {len(ratios)} |")
    for pair in args.pair:
        a, b = pair.split(",")
        print()
        print(f"Within the after build, {a} over {b}:")
        print()
        print("| Figure | Median of the rounds' ratios | Interquartile range | Rounds |")
        print("|---|---|---|---|")
        for counter in COUNTERS:
            ratios = [r["after"][(a, counter)] / r["after"][(b, counter)] for r in rounds.values()
                      if (a, counter) in r.get("after", {}) and (b, counter) in r.get("after", {})
                      and r["after"][(b, counter)] > 0]
            if ratios:
                print(summary_row(COUNTERS[counter][0], ratios))


if __name__ == "__main__":
    main()
