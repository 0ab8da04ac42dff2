#!/usr/bin/env python3
"""Gathers and summarises the runs of brisk_bench that scripts/bench makes.

  summarize.py --combine MANIFEST --out FILE [--loopers TSV] [--cpus N] [--rounds N]
      joins the JSON of every process listed in MANIFEST (written by
      scripts/bench: round, load, position, family, contender, file, seconds,
      load average) into one file.
  summarize.py FILE [--data DIR]
      prints the summary of FILE (a combined file, or the JSON of a single
      brisk_bench process, taken as one idle round); with --data it also
      writes the tables that bench/plot.gp draws.

Every figure is summarised over the rounds: the median, with the smallest and
the largest round in brackets. A ratio is taken within each round (the
contender's figure over the reference contender's figure of the same round,
both idle or both loaded), and the summary gives the median of those ratios
and their spread, never the ratio of two medians. Where the rounds fall into
groups far apart (the largest step between sorted rounds is at least
SPLIT_STEP), the groups are printed as such; every round's ratio is listed in
round order in any case, so that no mode is hidden or picked.
"""

import argparse
import csv
import json
import math
import os
import statistics
import sys

SPLIT_STEP = 1.5
REFERENCE = "Textbook"
# Families without the textbook contender are compared with their one
# alternative.
REFERENCE_OF = {"MainThread": "Qt"}

# ---------------------------------------------------------------- combine ---


def combine(args):
    base = os.path.dirname(os.path.abspath(args.combine))
    runs = []
    context = None
    with open(args.combine) as f:
        for row in csv.DictReader(f, delimiter="\t"):
            with open(os.path.join(base, row["file"])) as g:
                doc = json.load(g)
            if context is None:
                context = doc.get("context", {})
            runs.append({
                "round": int(row["round"]),
                "load": row["load"],
                "position": int(row["position"]),
                "family": row["family"],
                "contender": row["contender"],
                "seconds": float(row["seconds"]),
                "load_avg": [float(x) for x in row["load_avg"].split()],
                "date": doc.get("context", {}).get("date"),
                "benchmarks": doc.get("benchmarks", []),
            })
    loopers = []
    if args.loopers and os.path.exists(args.loopers):
        with open(args.loopers) as f:
            for line in f:
                pid, share = line.split()
                loopers.append({"pid": int(pid), "cpu_share": float(share)})
    combined = {
        "method": {
            "rounds": args.rounds,
            "cores": args.cpus,
            "description": "each family and contender in a fresh process; contenders "
                           "interleaved round by round, the order rotated each round; "
                           "loaded: one busy-looping process pinned to each usable core",
        },
        "context": context or {},
        "loopers": loopers,
        "runs": runs,
    }
    with open(args.out, "w") as f:
        json.dump(combined, f, indent=1)
        f.write("\n")
    return 0


# ------------------------------------------------------------------- load ---


def split_name(run_name):
    """Throughput/Brisk-closure/producers:1/iterations:1/manual_time ->
    (Throughput, Brisk-closure, Throughput/producers:1)."""
    parts = [p for p in run_name.split("/")
             if not p.startswith(("iterations:", "repeats:", "manual_time", "real_time"))]
    family = parts[0]
    contender = parts[1] if len(parts) > 1 else ""
    bench = "/".join([family] + parts[2:])
    return family, contender, bench


class TData:
    """values[(load, bench, counter)][contender][round] = figure"""

    def __init__(self):
        self.values = {}
        self.rounds = 0
        self.context = {}
        self.method = {}
        self.loopers = []
        self.runs = []

    def add(self, load, rnd, entry):
        if entry.get("error_occurred"):
            return
        _, contender, bench = split_name(entry.get("run_name", entry["name"]))
        for key, value in entry.items():
            if isinstance(value, (int, float)) and key not in STANDARD_FIELDS:
                slot = self.values.setdefault((load, bench, key), {}).setdefault(contender, {})
                slot[rnd] = float(value)


STANDARD_FIELDS = {"family_index", "per_family_instance_index", "repetitions",
                   "repetition_index", "threads", "iterations", "real_time", "cpu_time"}


def load(path):
    with open(path) as f:
        doc = json.load(f)
    data = TData()
    if "runs" in doc:
        data.context = doc.get("context", {})
        data.method = doc.get("method", {})
        data.loopers = doc.get("loopers", [])
        data.runs = doc["runs"]
        for run in doc["runs"]:
            for entry in run["benchmarks"]:
                if entry.get("run_type", "iteration") == "iteration":
                    data.add(run["load"], run["round"], entry)
            data.rounds = max(data.rounds, run["round"])
    else:
        # One brisk_bench process: one idle round; repetitions inside it are
        # summarised by their median, as Google Benchmark's aggregate gives.
        data.context = doc.get("context", {})
        data.rounds = 1
        medians = {e.get("run_name") for e in doc["benchmarks"]
                   if e.get("run_type") == "aggregate" and e.get("aggregate_name") == "median"}
        for entry in doc["benchmarks"]:
            aggregate = entry.get("run_type") == "aggregate"
            if aggregate and entry.get("aggregate_name") != "median":
                continue
            if not aggregate and entry.get("run_name") in medians:
                continue
            data.add("idle", 1, entry)
    return data


# ------------------------------------------------------------ statistics ---


class TStat:
    """A figure or a ratio over the rounds."""

    def __init__(self, by_round):
        self.by_round = dict(sorted(by_round.items()))
        values = list(self.by_round.values())
        self.n = len(values)
        self.median = statistics.median(values) if values else None
        self.low = min(values) if values else None
        self.high = max(values) if values else None

    def groups(self):
        """The rounds in two groups when the largest step between sorted
        rounds is at least SPLIT_STEP, else None."""
        values = sorted(self.by_round.values())
        if len(values) < 2 or values[0] <= 0:
            return None
        steps = [values[i + 1] / values[i] for i in range(len(values) - 1)]
        at = max(range(len(steps)), key=lambda i: steps[i])
        if steps[at] < SPLIT_STEP:
            return None
        return values[:at + 1], values[at + 1:]


def figure(data, load, bench, counter, contender):
    return TStat(data.values.get((load, bench, counter), {}).get(contender, {}))


def ratio(data, load, bench, counter, contender, reference):
    table = data.values.get((load, bench, counter), {})
    mine, theirs = table.get(contender, {}), table.get(reference, {})
    return TStat({r: mine[r] / theirs[r] for r in mine
                  if r in theirs and theirs[r] != 0})


# ------------------------------------------------------------- formatting ---


def fmt(value, unit=""):
    if value is None:
        return "n/a"
    a = abs(value)
    if a >= 1e6:
        text = f"{value / 1e6:.2f} M"
    elif a >= 1e4:
        text = f"{value / 1e3:.1f} k"
    elif a >= 100:
        text = f"{value:.0f}"
    elif a >= 10:
        text = f"{value:.1f}"
    else:
        text = f"{value:.2f}"
    return f"{text} {unit}" if unit else text


def fmt_x(value):
    if value is None:
        return "n/a"
    if value < 0.1:
        return f"x{value:.3f}"
    return f"x{value:.2f}" if value < 10 else f"x{value:.1f}"


def fmt_stat(stat, fmt_one=fmt):
    if stat.median is None:
        return "n/a"
    if stat.n == 1:
        return fmt_one(stat.median)
    return f"{fmt_one(stat.median)} [{fmt_one(stat.low)} - {fmt_one(stat.high)}]"


def fmt_rounds(stat, fmt_one):
    if stat.n < 2:
        return ""
    text = "rounds " + " ".join(fmt_one(v) for v in stat.by_round.values())
    split = stat.groups()
    if split:
        def group(values):
            shown = fmt_one(values[0])
            if len(values) > 1:
                shown += f"-{fmt_one(values[-1])}"
            return f"{len(values)} at {shown}"
        text += "; split: " + ", ".join(group(g) for g in split)
    return text


class TReport:
    def __init__(self, data):
        self.data = data
        self.lines = []
        self.heading = None

    def out(self, text=""):
        self.lines.append(text)

    def section(self, title):
        """A heading, printed with the first block that has figures."""
        self.heading = title

    def flush_heading(self):
        if self.heading is not None:
            self.out("\n" + self.heading)
            self.heading = None

    def block(self, title, load, bench, counter, contenders, unit="", reference=REFERENCE):
        """One figure of one benchmark: every contender's median and spread,
        its per-round ratio to the reference, and the rounds."""
        present = [c for c in contenders
                   if figure(self.data, load, bench, counter, c).median is not None]
        if not present:
            return
        self.flush_heading()
        self.out(f"  {title}")
        for c in present:
            stat = figure(self.data, load, bench, counter, c)
            line = f"    {c:15s} {fmt_stat(stat, lambda v: fmt(v, unit)):>32s}"
            if c != reference:
                r = ratio(self.data, load, bench, counter, c, reference)
                if r.median is not None:
                    line += f"   {fmt_stat(r, fmt_x):>22s} {reference}"
                    rounds = fmt_rounds(r, fmt_x)
                    if rounds:
                        line += f"   {rounds}"
            elif stat.n > 1:
                split = stat.groups()
                if split:
                    line += "   " + fmt_rounds(stat, lambda v: fmt(v, unit))
            self.out(line.rstrip())


# ---------------------------------------------------------------- summary ---

TP = ["Brisk-closure", "Brisk-method", "Textbook", "Asio", "Qt-closure", "Qt-method",
      "LockFreeFloor"]
RT = ["Brisk", "Brisk-invoke", "Textbook", "Asio", "Qt", "PingPongFloor"]
QUEUES = ["Brisk", "Textbook", "Asio"]
MEM = ["Brisk-closure", "Brisk-method", "Textbook", "Asio", "Qt"]
WAKE = ["SimpleThread", "Brisk", "Textbook", "Asio", "Qt"]
SIZES = [1000, 10000, 100000, 1000000]


def summarise(data):
    rep = TReport(data)
    ctx = data.context
    loads = sorted({k[0] for k in data.values}, key=lambda x: x != "idle")
    cores = data.method.get("cores", ctx.get("num_cpus", "?"))
    first = min((r for r in data.runs), key=lambda r: (r["round"], r["position"]), default=None)
    load_avg = first["load_avg"] if first else ctx.get("load_avg")
    rep.out(f"Run of {ctx.get('date', '?')}: {data.rounds} round(s), {cores} usable core(s), "
            f"load average at the start {load_avg}")
    if data.runs:
        seconds = sum(r["seconds"] for r in data.runs)
        minute = [r["load_avg"][0] for r in data.runs if r["load_avg"]]
        rep.out(f"{len(data.runs)} processes, {seconds:.0f} s of measuring; 1-minute load "
                f"average at their starts {min(minute):.2f} to {max(minute):.2f}. Each family "
                "and contender in a fresh process; contenders interleaved round by round, the "
                "order rotated each round.")
    rep.out("Figures: median over rounds [smallest - largest round]. Ratios: median of the "
            f"per-round ratios to the {REFERENCE} contender [spread]; 'rounds' lists each "
            f"round's ratio in round order; 'split' shows rounds more than x{SPLIT_STEP} "
            "apart as groups.")
    if "loaded" in loads:
        shares = ", ".join(f"{l['cpu_share']:.2f}" for l in data.loopers) or "not recorded"
        rep.out(f"Loaded: one busy loop pinned to each usable core while the loaded "
                f"measurements ran (share of a core each busy loop used, per core and "
                f"round: {shares}).")

    for load in loads:
        heading = {"idle": "IDLE (no busy loops started; see the load average above)",
                   "loaded": "LOADED (a busy loop on every usable core)"}.get(load, load)
        rep.out(f"\n======== {heading} ========")
        rep.section("Queue throughput (calls per second, first hand-over to last call run; "
                    "10^6 calls, Qt 2x10^5)")
        for p in (1, 2):
            rep.block(f"{p} producer(s)", load, f"Throughput/producers:{p}", "calls_per_s", TP)

        rep.section("Synchronize round trip (microseconds, one caller, back-to-back calls)")
        rep.block("median", load, "RoundTrip", "median_us", RT, "us")
        rep.block("99th percentile", load, "RoundTrip", "p99_us", RT, "us")
        rep.block("99th percentile of the next as many trips (the threads settled)", load,
                  "RoundTrip", "steady_p99_us", RT, "us")
        floor = ratio(data, load, "RoundTrip", "median_us", "Brisk", "PingPongFloor")
        if floor.median is not None:
            rep.out(f"  median, Brisk against PingPongFloor: {fmt_stat(floor, fmt_x)}")
        for counter, label in (("median_us", "median"), ("p99_us", "99th percentile")):
            invoke = ratio(data, load, "RoundTrip", counter, "Brisk-invoke", "Brisk")
            if invoke.median is not None:
                rep.out(f"  {label}, Invoke against Synchronize: {fmt_stat(invoke, fmt_x)}")

        rep.section("Event ping-pong (microseconds per turn there and back, two threads, "
                    "two events)")
        rep.block("median", load, "EventPingPong", "median_us", ["Brisk", "Textbook"], "us")
        rep.block("99th percentile", load, "EventPingPong", "p99_us", ["Brisk", "Textbook"], "us")

        rep.section("Lateness of a periodic call against its grid (microseconds; ratios to "
                    "Asio)")
        for period in (1, 10, 100):
            for counter, label in (("late_median_us", "median"), ("late_p99_us", "99th pct")):
                rep.block(f"{period} ms, {label}", load, f"TimerLateness/period_ms:{period}",
                          counter, ["Brisk", "Asio", "Qt"], "us", "Asio")

        if load != "idle":
            continue
        rep.section("Backlog drain (nanoseconds per call, the worker held while N calls pile up)")
        for s in SIZES:
            rep.block(f"N={s}", load, f"Drain/N:{s}", "ns_per_call", QUEUES, "ns")

        rep.section("Enqueue with the worker held (nanoseconds per append, one producer, "
                "10^6 appends)")
        rep.block("first fill of a fresh queue", load, "Enqueue", "ns_per_call", QUEUES, "ns")
        rep.block("second fill, after a full drain", load, "Enqueue", "warm_ns_per_call",
                  QUEUES, "ns")

        rep.section("Memory per pending queued call (bytes, resident-set growth, 10^6 pending, "
                    "Qt 2x10^5)")
        rep.block("bytes per call", load, "Memory", "bytes_per_call", MEM, "B")

        rep.section("Wake-up of a parked worker, hand-over to run (microseconds)")
        rep.block("median", load, "WakeUp", "median_us", WAKE, "us")
        rep.block("99th percentile", load, "WakeUp", "p99_us", WAKE, "us")

        rep.section("Hand-over to a main thread running a Qt event loop, round trip "
                "(microseconds; ratios to Qt)")
        rep.block("median", load, "MainThread", "median_us", ["Brisk", "Qt"], "us", "Qt")
        rep.block("99th percentile", load, "MainThread", "p99_us", ["Brisk", "Qt"], "us", "Qt")

        cpu = figure(data, load, "AtRest", "cpu_us", "Brisk")
        wakes = figure(data, load, "AtRest", "wakeups", "Brisk")
        if cpu.median is not None:
            rep.out("\nAt rest: a call-queue thread and two task threads, parked, per round")
            rep.out(f"  CPU {fmt_stat(cpu, lambda v: fmt(v, 'us'))}, "
                    f"wake-ups {fmt_stat(wakes)}")

    goals(rep, data)
    return "\n".join(rep.lines)


def goals(rep, data):
    """The goals: each ratio with the statistic that decides it."""
    checks = []

    def check(what, ok, shown):
        checks.append((what, ok, shown))

    def r(load, bench, counter, contender="Brisk", reference=REFERENCE):
        return ratio(data, load, bench, counter, contender, reference)

    for p in (1, 2):
        for c in ("Brisk-closure", "Brisk-method"):
            s = r("idle", f"Throughput/producers:{p}", "calls_per_s", c)
            if s.median is not None:
                check(f"throughput {c}, {p} producer(s): >= x2 textbook in every round "
                      "(smallest round)", s.low >= 2, fmt_stat(s, fmt_x))
    s = r("idle", "Drain/N:1000000", "ns_per_call")
    if s.median is not None:
        check("drain at 10^6: <= x1.0 textbook (median)", s.median <= 1.0, fmt_stat(s, fmt_x))
    drain = [figure(data, "idle", f"Drain/N:{n}", "ns_per_call", "Brisk").median
             for n in (1000, 1000000)]
    if None not in drain:
        check("drain flat: ns per call at 10^6 <= x1.2 those at 10^3 (medians)",
              drain[1] <= 1.2 * drain[0], fmt_x(drain[1] / drain[0]))
    for counter, what in (("ns_per_call", "first fill"), ("warm_ns_per_call", "second fill")):
        s = r("idle", "Enqueue", counter)
        if s.median is not None:
            check(f"enqueue with the worker held, {what}: <= x1.0 textbook (median)",
                  s.median <= 1.0, fmt_stat(s, fmt_x))
    s = r("idle", "RoundTrip", "median_us", "Brisk", "PingPongFloor")
    if s.median is not None:
        check("round-trip median: <= x1.5 ping-pong floor (median)", s.median <= 1.5,
              fmt_stat(s, fmt_x))
    s = r("idle", "RoundTrip", "p99_us")
    if s.median is not None:
        check("round-trip p99: <= x0.25 textbook (median)", s.median <= 0.25, fmt_stat(s, fmt_x))
    s = figure(data, "idle", "RoundTrip", "p99_us", "Brisk")
    if s.median is not None:
        check("round-trip p99: < 10 us idle (median)", s.median < 10,
              fmt_stat(s, lambda v: fmt(v, "us")))
    for counter, what in (("median_us", "median"), ("p99_us", "p99")):
        s = r("loaded", "RoundTrip", counter)
        if s.median is not None:
            check(f"round-trip {what}, loaded: <= x1.0 textbook (median)", s.median <= 1.0,
                  fmt_stat(s, fmt_x))
    for p in (1, 2):
        for c in ("Brisk-closure", "Brisk-method"):
            s = r("loaded", f"Throughput/producers:{p}", "calls_per_s", c)
            if s.median is not None:
                check(f"throughput {c}, {p} producer(s), loaded: >= x1.0 textbook (median)",
                      s.median >= 1.0, fmt_stat(s, fmt_x))
    worst = [figure(data, "idle", "Memory", "bytes_per_call", c).high
             for c in ("Brisk-closure", "Brisk-method")]
    worst = [w for w in worst if w is not None]
    if worst:
        check("memory: <= 64 bytes per pending call (largest round)", 0 < max(worst) <= 64,
              fmt(max(worst), "B"))
    cpu = figure(data, "idle", "AtRest", "cpu_us", "Brisk")
    wakes = figure(data, "idle", "AtRest", "wakeups", "Brisk")
    if cpu.median is not None and wakes.median is not None:
        check("at rest: no CPU, no wake-ups (largest round)", cpu.high == 0 and wakes.high == 0,
              f"{fmt(cpu.high, 'us')}, {fmt(wakes.high)} wake-ups")

    rep.out("\nGoals")
    for what, ok, shown in checks:
        rep.out(f"  [{'met' if ok else 'MISSED'}] {what}: {shown}")


# ------------------------------------------------------------------ chart ---


def write_chart_data(data, directory):
    """Tables for bench/plot.gp: median, smallest and largest round of each
    figure; 0 where a figure is missing (gnuplot then draws nothing)."""
    os.makedirs(directory, exist_ok=True)

    def triple(load, bench, counter, contender, scale=1.0):
        s = figure(data, load, bench, counter, contender)
        if s.median is None:
            return "0 0 0"
        return f"{s.median * scale:.4g} {s.low * scale:.4g} {s.high * scale:.4g}"

    def table(name, header, rows):
        with open(os.path.join(directory, name), "w") as f:
            f.write(f"# {header}\n")
            for row in rows:
                f.write(row + "\n")

    for load in ("idle", "loaded"):
        table(f"throughput-{load}.dat", "contender; 1 producer, 2 producers: M calls/s "
              "median low high",
              [f"{c} {triple(load, 'Throughput/producers:1', 'calls_per_s', c, 1e-6)} "
               f"{triple(load, 'Throughput/producers:2', 'calls_per_s', c, 1e-6)}"
               for c in TP if figure(data, load, "Throughput/producers:1", "calls_per_s",
                                     c).median is not None])
        table(f"roundtrip-{load}.dat", "contender; median, p99: us median low high",
              [f"{c} {triple(load, 'RoundTrip', 'median_us', c)} "
               f"{triple(load, 'RoundTrip', 'p99_us', c)}"
               for c in RT if figure(data, load, "RoundTrip", "median_us", c).median is not None])
    table("drain.dat", "N; Brisk, Textbook, Asio: ns per call median low high",
          [f"{s} " + " ".join(triple("idle", f"Drain/N:{s}", "ns_per_call", c) for c in QUEUES)
           for s in SIZES])
    table("enqueue.dat", "contender; first fill, second fill: ns per append median low high",
          [f"{c} {triple('idle', 'Enqueue', 'ns_per_call', c)} "
           f"{triple('idle', 'Enqueue', 'warm_ns_per_call', c)}" for c in QUEUES])
    table("memory.dat", "contender; bytes per call median low high",
          [f"{c} {triple('idle', 'Memory', 'bytes_per_call', c)}" for c in MEM])
    table("wakeup.dat", "contender; median, p99: us median low high",
          [f"{c} {triple('idle', 'WakeUp', 'median_us', c)} "
           f"{triple('idle', 'WakeUp', 'p99_us', c)}" for c in WAKE])
    with open(os.path.join(directory, "title.txt"), "w") as f:
        f.write(f"median of {data.rounds} rounds, bars from the smallest to the largest round; "
                f"{data.method.get('cores', data.context.get('num_cpus', '?'))} cores, "
                f"{data.context.get('date', '?')[:10]}\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json", nargs="?", help="a combined file or one process's JSON")
    parser.add_argument("--data", help="directory for the chart's tables")
    parser.add_argument("--combine", help="manifest of the per-process JSON files")
    parser.add_argument("--out", help="combined file to write")
    parser.add_argument("--loopers", help="busy loops' CPU shares (pid, share per line)")
    parser.add_argument("--cpus", type=int, help="cores the run could use")
    parser.add_argument("--rounds", type=int, help="rounds the run was asked for")
    args = parser.parse_args()
    if args.combine:
        if not args.out:
            parser.error("--combine needs --out")
        return combine(args)
    if not args.json:
        parser.error("give a JSON file or --combine")
    data = load(args.json)
    print(summarise(data))
    if args.data:
        write_chart_data(data, args.data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
