#!/usr/bin/env python3
"""Puts the framework's benchmark figures from the two ways its threads can
wait side by side: the Linux futex and the portable parking lot. Each side is
one or more brisk_bench JSON files (rounds of the same build); a figure is the
median over the rounds (over repetitions first, where a run had several).
Every file must say in its context which way it waited."""

import argparse
import json
import statistics
import sys

# (label, benchmark name, counter, unit, better): the framework's figures that
# a blocked or woken thread can change.
FIGURES = [
    ("Throughput, 1 producer (closure)", "Throughput/Brisk-closure/producers:1", "calls_per_s", "calls/s", "higher"),
    ("Throughput, 2 producers (closure)", "Throughput/Brisk-closure/producers:2", "calls_per_s", "calls/s", "higher"),
    ("Throughput, 1 producer (method)", "Throughput/Brisk-method/producers:1", "calls_per_s", "calls/s", "higher"),
    ("Throughput, 2 producers (method)", "Throughput/Brisk-method/producers:2", "calls_per_s", "calls/s", "higher"),
    ("Synchronize round trip, median", "RoundTrip/Brisk", "median_us", "us", "lower"),
    ("Synchronize round trip, p99", "RoundTrip/Brisk", "p99_us", "us", "lower"),
    ("Backlog drain, N=1000", "Drain/Brisk/N:1000", "ns_per_call", "ns/call", "lower"),
    ("Backlog drain, N=1000000", "Drain/Brisk/N:1000000", "ns_per_call", "ns/call", "lower"),
    ("Wake-up of a parked TSimpleThread, median", "WakeUp/SimpleThread", "median_us", "us", "lower"),
    ("Wake-up of a parked TSimpleThread, p99", "WakeUp/SimpleThread", "p99_us", "us", "lower"),
    ("Wake-up of a parked call queue, median", "WakeUp/Brisk", "median_us", "us", "lower"),
    ("Wake-up of a parked call queue, p99", "WakeUp/Brisk", "p99_us", "us", "lower"),
    ("Hand-over to the main thread, median", "MainThread/Brisk", "median_us", "us", "lower"),
    ("Hand-over to the main thread, p99", "MainThread/Brisk", "p99_us", "us", "lower"),
    ("At rest: CPU of three parked threads", "AtRest/Brisk", "cpu_us", "us", "lower"),
]

DROPPED = ("iterations:", "repeats:", "manual_time", "real_time")


def short_name(run_name):
    return "/".join(p for p in run_name.split("/") if not p.startswith(DROPPED))


def load(path, backend):
    """The figures of one file: {name: {counter: value}}, medians of repetitions."""
    with open(path) as f:
        doc = json.load(f)
    seen = doc.get("context", {}).get("wait_backend")
    if seen != backend:
        sys.exit(f"{path}: made by a build that waits on '{seen}', not on '{backend}'")
    runs = {}
    for b in doc["benchmarks"]:
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        runs.setdefault(short_name(b.get("run_name", b["name"])), []).append(b)
    return {name: {key: statistics.median(float(r[key]) for r in rs if key in r)
                   for key in rs[0] if isinstance(rs[0][key], (int, float))}
            for name, rs in runs.items()}


def figure(rounds, name, key):
    values = [r[name][key] for r in rounds if name in r and key in r[name]]
    return statistics.median(values) if values else None


def fmt(value):
    if value is None:
        return "n/a"
    if value >= 1e6:
        return f"{value / 1e6:.2f} M"
    if value >= 1e4:
        return f"{value / 1e3:.1f} k"
    return f"{value:.2f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--futex", nargs="+", required=True, help="JSON files of the futex build")
    parser.add_argument("--parking-lot", nargs="+", required=True,
                        help="JSON files of the parking-lot build")
    args = parser.parse_args()
    futex = [load(p, "futex") for p in args.futex]
    lot = [load(p, "parking-lot") for p in args.parking_lot]

    print(f"Median of {len(futex)} futex and {len(lot)} parking-lot round(s); "
          "ratio: parking lot / futex")
    print(f"  {'':44s} {'futex':>10s} {'parking lot':>12s} {'ratio':>7s}  unit")
    for label, name, key, unit, better in FIGURES:
        a = figure(futex, name, key)
        b = figure(lot, name, key)
        r = f"x{b / a:.2f}" if a and b is not None else "n/a"
        print(f"  {label:44s} {fmt(a):>10s} {fmt(b):>12s} {r:>7s}  {unit} ({better} is better)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
