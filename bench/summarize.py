#!/usr/bin/env python3
"""Summarises a brisk_bench JSON file: the figure of each benchmark (the median
over repetitions where there were several), the ratios framework/alternative
and the targets met or missed. With --data DIR it also writes the tables that
bench/plot.gp draws."""

import argparse
import json
import os
import sys


def short_name(run_name):
    parts = [p for p in run_name.split("/")
             if not p.startswith(("iterations:", "repeats:", "manual_time", "real_time"))]
    return "/".join(parts)


def load(path):
    with open(path) as f:
        doc = json.load(f)
    figures = {}
    medians = set()
    for b in doc["benchmarks"]:
        name = short_name(b.get("run_name", b["name"]))
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") != "median":
                continue
            medians.add(name)
        elif name in medians:
            continue
        if b.get("error_occurred"):
            continue
        figures[name] = b
    return doc.get("context", {}), figures


def counter(figures, name, key):
    b = figures.get(name)
    return None if b is None or key not in b else float(b[key])


def fmt(value, unit=""):
    if value is None:
        return "n/a"
    if value >= 1e6:
        return f"{value / 1e6:.2f} M{unit}"
    if value >= 1e3:
        return f"{value / 1e3:.1f} k{unit}"
    return f"{value:.2f}{(' ' + unit) if unit else ''}"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("json")
    parser.add_argument("--data", help="directory for the chart's tables")
    args = parser.parse_args()
    context, f = load(args.json)

    out = []
    load_avg = context.get("load_avg")
    out.append(f"Run of {context.get('date', '?')} on {context.get('num_cpus', '?')} CPUs, "
               f"load average at start {load_avg}")
    checks = []

    out.append("\nQueue throughput (calls per second, first hand-over to last call run)")
    tp_names = ["Brisk-closure", "Brisk-method", "Textbook", "Asio", "Qt-closure", "Qt-method",
                "LockFreeFloor"]
    for p in (1, 2):
        textbook = counter(f, f"Throughput/Textbook/producers:{p}", "calls_per_s")
        for n in tp_names:
            v = counter(f, f"Throughput/{n}/producers:{p}", "calls_per_s")
            line = f"  {p} producer(s)  {n:15s} {fmt(v):>10s}"
            if n.startswith("Brisk") and textbook:
                r = ratio(v, textbook)
                line += f"   x{r:.2f} textbook"
                for alt in ("Asio", "Qt-closure"):
                    a = counter(f, f"Throughput/{alt}/producers:{p}", "calls_per_s")
                    if a:
                        line += f", x{v / a:.2f} {alt}"
                checks.append((f"throughput {n}, {p} producer(s) >= 1.5 x textbook",
                               r is not None and r >= 1.5, f"x{r:.2f}"))
            out.append(line)

    out.append("\nSynchronize round trip (microseconds)")
    floor = counter(f, "RoundTrip/PingPongFloor", "median_us")
    for n in ("Brisk", "Textbook", "Asio", "Qt", "PingPongFloor"):
        med = counter(f, f"RoundTrip/{n}", "median_us")
        p99 = counter(f, f"RoundTrip/{n}", "p99_us")
        line = f"  {n:15s} median {fmt(med):>8s}  p99 {fmt(p99):>8s}"
        if n != "Brisk" and med:
            line += f"   Brisk is x{ratio(counter(f, 'RoundTrip/Brisk', 'median_us'), med):.2f}"
        out.append(line)
    brisk_med = counter(f, "RoundTrip/Brisk", "median_us")
    brisk_p99 = counter(f, "RoundTrip/Brisk", "p99_us")
    r = ratio(brisk_med, floor)
    checks.append(("round trip median <= 1.5 x ping-pong floor", r is not None and r <= 1.5,
                   f"x{r:.2f}" if r else "n/a"))
    checks.append(("round trip p99 < 10 us", brisk_p99 is not None and brisk_p99 < 10,
                   fmt(brisk_p99, "us")))

    out.append("\nBacklog drain (nanoseconds per call)")
    sizes = [1000, 10000, 100000, 1000000]
    drain_rows = {}
    for n in ("Brisk", "Textbook", "Asio"):
        row = [counter(f, f"Drain/{n}/N:{s}", "ns_per_call") for s in sizes]
        drain_rows[n] = row
        out.append(f"  {n:15s} " + "  ".join(f"N={s}: {fmt(v):>7s}" for s, v in zip(sizes, row)))
    b = drain_rows["Brisk"]
    if b[0] and b[-1]:
        checks.append(("drain flat: ns/call at 1e6 <= 1.2 x at 1e3", b[-1] <= 1.2 * b[0],
                       f"x{b[-1] / b[0]:.2f}"))
        t = drain_rows["Textbook"][-1]
        checks.append(("drain at 1e6 <= textbook", t is not None and b[-1] <= t,
                       f"{b[-1]:.1f} vs {t:.1f} ns" if t else "n/a"))

    out.append("\nMemory per pending queued call (bytes, resident-set growth)")
    for n in ("Brisk-closure", "Brisk-method", "Textbook", "Asio", "Qt"):
        out.append(f"  {n:15s} {fmt(counter(f, f'Memory/{n}', 'bytes_per_call'))}")
    worst = max((counter(f, f"Memory/{n}", "bytes_per_call") or 0)
                for n in ("Brisk-closure", "Brisk-method"))
    checks.append(("memory <= 64 bytes per pending call", 0 < worst <= 64, f"{worst:.1f} B"))

    out.append("\nWake-up of a parked worker, hand-over to run (microseconds)")
    for n in ("SimpleThread", "Brisk", "Textbook", "Asio", "Qt"):
        out.append(f"  {n:15s} median {fmt(counter(f, f'WakeUp/{n}', 'median_us')):>8s}"
                   f"  p99 {fmt(counter(f, f'WakeUp/{n}', 'p99_us')):>8s}")

    out.append("\nHand-over to a main thread running a Qt event loop, round trip (microseconds)")
    for n in ("Brisk", "Qt"):
        out.append(f"  {n:15s} median {fmt(counter(f, f'MainThread/{n}', 'median_us')):>8s}"
                   f"  p99 {fmt(counter(f, f'MainThread/{n}', 'p99_us')):>8s}")

    cpu = counter(f, "AtRest/Brisk", "cpu_us")
    wakes = counter(f, "AtRest/Brisk", "wakeups")
    out.append("\nAt rest: a call-queue thread and two task threads, parked")
    out.append(f"  CPU {fmt(cpu, 'us')}, wake-ups {fmt(wakes)}")
    checks.append(("at rest: no CPU, no wake-ups", cpu == 0 and wakes == 0,
                   f"{fmt(cpu, 'us')}, {fmt(wakes)} wake-ups"))

    out.append("\nTargets")
    for what, ok, figure in checks:
        out.append(f"  [{'met' if ok else 'MISSED'}] {what}: {figure}")
    print("\n".join(out))

    if args.data:
        os.makedirs(args.data, exist_ok=True)
        with open(os.path.join(args.data, "throughput.dat"), "w") as d:
            d.write("# contender one_producer two_producers\n")
            for n in tp_names:
                v = [counter(f, f"Throughput/{n}/producers:{p}", "calls_per_s") or 0 for p in (1, 2)]
                d.write(f"{n} {v[0] / 1e6:.3f} {v[1] / 1e6:.3f}\n")
        with open(os.path.join(args.data, "roundtrip.dat"), "w") as d:
            d.write("# contender median p99\n")
            for n in ("Brisk", "Textbook", "Asio", "Qt", "PingPongFloor"):
                d.write(f"{n} {counter(f, f'RoundTrip/{n}', 'median_us') or 0:.3f} "
                        f"{counter(f, f'RoundTrip/{n}', 'p99_us') or 0:.3f}\n")
        with open(os.path.join(args.data, "drain.dat"), "w") as d:
            d.write("# N Brisk Textbook Asio\n")
            for i, s in enumerate(sizes):
                d.write(f"{s} " + " ".join(f"{drain_rows[n][i] or 0:.2f}"
                                          for n in ("Brisk", "Textbook", "Asio")) + "\n")
        with open(os.path.join(args.data, "memory.dat"), "w") as d:
            d.write("# contender bytes\n")
            for n in ("Brisk-closure", "Brisk-method", "Textbook", "Asio", "Qt"):
                d.write(f"{n} {counter(f, f'Memory/{n}', 'bytes_per_call') or 0:.1f}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
