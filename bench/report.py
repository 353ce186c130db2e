#!/usr/bin/python3
"""Runs vpd_bench for every case, size and sync setting and writes the report.

Each measurement (one case at one size with syncing off or on) runs in a
fresh process of its own, so that no other command, size or SQLite warms or
fragments its heap.  Inside it vpd_bench repeats the command, its floor and
the SQLite job, each untimed once first, and gives their medians.  With
--fresh N every single timing gets a process of its own instead (no untimed
run: the first call of a process is what is timed) and the figure is the
median over the N processes.

Writes, into --out (default: the directory of this script):
  results.json  every measurement, with the machine and the settings
  report.md     the tables of times and ratios, and the targets
  plot.png      time against records for each command, its floor and
                SQLite, on log scales
  README.md     the ratio tables, between its two markers (when it has them)

  bench/report.py --bench build/default/bench/vpd_bench
  bench/report.py --from bench/results.json      (tables and plot again)
"""
import argparse
import datetime
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
DEFAULT_BENCH = os.path.join(SOURCE, "build", "default", "bench", "vpd_bench")
MIB = 1024 * 1024

# The speed targets: case, records, sync, highest ratio to the floor.
TARGETS = [
    ("request", 65535, 0, 1.1), ("request", 8000, 0, 1.6), ("request", 1000, 0, 2.5),
    ("search_location", 65535, 0, 1.3), ("search_location", 8000, 0, 1.6), ("search_location", 1000, 0, 2.5),
    ("search_ccin", 65535, 0, 1.3), ("search_ccin", 8000, 0, 1.6), ("search_ccin", 1000, 0, 2.5),
    ("config_request", None, 0, 3.0), ("profile_request", None, 0, 3.0),
    ("alter", 65535, 0, 1.3), ("alter", 8000, 0, 1.6), ("alter", 1000, 0, 2.5),
    ("delete", None, 0, 1.3), ("move", None, 0, 1.3), ("update_common", None, 0, 1.3),
    ("delete", None, 1, 1.8), ("move", None, 1, 1.8), ("update_common", None, 1, 1.8),
    ("request_traced", 65535, 0, 3.0),
]
# Calls of the largest traced lookup that the trace file must hold at least.
TRACE_CALLS_HELD = 3


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--bench", default=DEFAULT_BENCH, help="the vpd_bench program")
    p.add_argument("--out", default=HERE, help="directory of results.json, report.md, plot.png")
    p.add_argument("--from", dest="from_json", help="render an earlier results.json, run nothing")
    p.add_argument("--sizes", type=int, nargs="+", default=[1000, 8000, 65535])
    p.add_argument("--cases", nargs="+", help="default: every case of vpd_bench --list")
    p.add_argument("--sync", type=int, nargs="+", default=[0, 1], choices=[0, 1])
    p.add_argument("--runs", type=int, default=15, help="least number of counted runs")
    p.add_argument("--seconds", type=float, default=0.5, help="least time of a measurement")
    p.add_argument("--fresh", type=int, default=0, metavar="N",
                   help="one process per timing, N processes per measurement")
    return p.parse_args()


def list_cases(bench):
    out = subprocess.run([bench, "--list"], check=True, capture_output=True, text=True).stdout
    cases = []
    for line in out.splitlines():
        name, command, floor, sqlite = line.split("\t")
        cases.append({"name": name, "command": command, "floor": floor, "sqlite": sqlite})
    return cases


def run_once(bench, case, records, sync, extra):
    cmd = [bench, "--case", case, "--records", str(records), "--sync", str(sync)] + extra
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("report: %s failed:\n%s" % (" ".join(cmd[1:]), done.stderr))
    return json.loads(done.stdout)


def measure(args, case, records, sync):
    if args.fresh <= 0:
        extra = ["--runs", str(args.runs), "--seconds", str(args.seconds)]
        return run_once(args.bench, case, records, sync, extra)
    once = [run_once(args.bench, case, records, sync, ["--runs", "1", "--seconds", "0", "--warmup", "0"])
            for _ in range(args.fresh)]
    result = dict(once[0])
    for step in ("command", "floor", "sqlite"):
        values = sorted(r[step + "_s"] for r in once)
        result[step + "_s"] = statistics.median(values)
        result[step + "_q"] = [values[len(values) // 4], values[(3 * len(values)) // 4]]
        result[step + "_faults"] = statistics.median(r.get(step + "_faults", 0) for r in once)
    result["runs"] = args.fresh
    result["ratio"] = result["command_s"] / result["floor_s"]
    result["sqlite_ratio"] = result["sqlite_s"] / result["floor_s"]
    return result


def filesystem_of(path):
    best, kind = "", "?"
    with open("/proc/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            mount_point, fs = fields[1], fields[2]
            if path.startswith(mount_point) and len(mount_point) > len(best):
                best, kind = mount_point, fs
    return kind


def cpu_model():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


def library_commit():
    try:
        done = subprocess.run(["git", "-C", SOURCE, "log", "-1", "--format=%h %s"],
                              capture_output=True, text=True, check=True)
        return done.stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "?"


def default_trace_cap():
    """The trace cap named in the trace service's header, in bytes."""
    try:
        with open(os.path.join(SOURCE, "platform", "xtr.h")) as header:
            m = re.search(r"default (\d+) MiB", header.read())
            if m:
                return int(m.group(1)) * MIB
    except OSError:
        pass
    return 8 * MIB


def run_all(args):
    cases = list_cases(args.bench)
    if args.cases:
        cases = [c for c in cases if c["name"] in args.cases]
    results = []
    for c in cases:
        for records in args.sizes:
            for sync in args.sync:
                r = measure(args, c["name"], records, sync)
                print("report: %-16s %6d records, syncing %-3s %6.2fx (SQLite %.2fx)" %
                      (c["name"], records, "on" if sync else "off", r["ratio"], r["sqlite_ratio"]),
                      file=sys.stderr)
                results.append(r)
    return {
        "machine": {
            "cpu": cpu_model(), "cores": os.cpu_count(), "kernel": platform.release(),
            "filesystem": filesystem_of(os.path.realpath(tempfile.gettempdir())),
        },
        "run": {
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "library": library_commit(),
            "sqlite": results[0].get("sqlite_version", "?") if results else "?",
            "mode": ("one process per timing, %d per measurement" % args.fresh) if args.fresh > 0 else
                    ("one process per measurement, at least %d runs and %.1f s after one untimed run"
                     % (args.runs, args.seconds)),
            "trace_cap": default_trace_cap(),
        },
        "cases": cases,
        "results": results,
    }


# ---- the report ---------------------------------------------------------------

def seconds_text(s):
    if s >= 1:
        return "%.2f s" % s
    if s >= 1e-3:
        return "%.2f ms" % (s * 1e3)
    return "%.1f µs" % (s * 1e6)


def faults_text(r):
    """Page faults of one call: xvpd_mgr / floor / SQLite (medians)."""
    if "command_faults" not in r:
        return ""
    return " / ".join("%.0f" % r[step + "_faults"] for step in ("command", "floor", "sqlite"))


def find(data, case, records, sync):
    for r in data["results"]:
        if r["case"] == case and r["records"] == records and r["sync"] == sync:
            return r
    return None


def sizes_of(data):
    return sorted({r["records"] for r in data["results"]})


def ratio_table(data, key, title):
    sizes = sizes_of(data)
    syncs = sorted({r["sync"] for r in data["results"]})
    head = ["Command"] + ["%d%s" % (n, ", sync" if s else "") for s in syncs for n in sizes]
    lines = ["### " + title, "", "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for c in data["cases"]:
        cells = []
        for s in syncs:
            for n in sizes:
                r = find(data, c["name"], n, s)
                cells.append("%.2f×" % r[key] if r else "")
        lines.append("| %s | %s |" % (c["command"], " | ".join(cells)))
    return lines


def target_rows(data):
    rows = []
    for case, records, sync, limit in TARGETS:
        sizes = [records] if records else sizes_of(data)
        for n in sizes:
            r = find(data, case, n, sync)
            if r is None:
                continue
            name = next(c["command"] for c in data["cases"] if c["name"] == case)
            met = "yes" if r["ratio"] <= limit else "**no**"
            rows.append("| %s | %d | %s | ≤ %.1f× | %.2f× | %s |" %
                        (name, n, "on" if sync else "off", limit, r["ratio"], met))
    return rows


def trace_rows(data):
    cap = data["run"].get("trace_cap", 8 * MIB)
    rows = []
    for n in sizes_of(data):
        r = find(data, "request_traced", n, 0)
        if r is None or not r.get("trace_bytes"):
            continue
        calls = cap // r["trace_bytes"]
        rows.append("| %d | %.2f MB | %d | %s |" % (n, r["trace_bytes"] / 1e6, calls,
                                                   "yes" if calls >= TRACE_CALLS_HELD else "**no**"))
    return cap, rows


def run_lines(data):
    m, run = data["machine"], data["run"]
    return [
        "Machine: %s, %s cores, Linux %s, store on %s.  Run %s; library at \"%s\"; SQLite %s." %
        (m["cpu"], m["cores"], m["kernel"], m["filesystem"], run["date"], run["library"], run["sqlite"]),
        "Each figure is a median: %s.  Ratios are to the floor timed in the same process and run." % run["mode"],
    ]


def summary_lines(data):
    out = ratio_table(data, "ratio", "xvpd_mgr")
    out += [""]
    out += ratio_table(data, "sqlite_ratio", "SQLite doing the same job")
    rows = target_rows(data)
    out += ["", "Targets met: %d of %d (tracing off and syncing off unless said; see report.md)." %
            (sum(1 for r in rows if r.endswith("| yes |")), len(rows))]
    cap = data["run"].get("trace_cap", 8 * MIB)
    largest = max((r for r in data["results"] if r["case"] == "request_traced" and r["sync"] == 0),
                  key=lambda r: r["records"], default=None)
    if largest and largest.get("trace_bytes"):
        out += ["One traced lookup at %d records writes %.1f MB of trace; the default cap of %d MiB holds %d "
                "such calls." % (largest["records"], largest["trace_bytes"] / 1e6, cap // MIB,
                                 cap // largest["trace_bytes"])]
    return out


def write_markdown(data, path):
    out = ["# Benchmark figures", ""] + run_lines(data) + ["", "## Ratio to the floor", ""]
    out += summary_lines(data)
    out += ["", "## Targets", "",
            "| Command | Records | Syncing | Target | Measured | Met |", "|---|---|---|---|---|---|"]
    out += target_rows(data)
    cap, rows = trace_rows(data)
    if rows:
        out += ["", "## Trace of one lookup", "",
                "Bytes that one traced `XVPD_REQUEST` writes, and how many such calls the default cap "
                "of %d MiB holds (at least %d wanted)." % (cap // MIB, TRACE_CALLS_HELD), "",
                "| Records | Trace of one call | Calls held | Enough |", "|---|---|---|---|"]
        out += rows
    out += ["", "## Times", "",
            "Page faults: those of one call, xvpd_mgr / floor / SQLite.", "",
            "| Command | Records | Syncing | xvpd_mgr | Floor | SQLite | Ratio | SQLite ratio | Page faults |",
            "|---|---|---|---|---|---|---|---|---|"]
    for c in data["cases"]:
        for r in (r for r in data["results"] if r["case"] == c["name"]):
            out.append("| %s | %d | %s | %s | %s | %s | %.2f× | %.2f× | %s |" %
                       (c["command"], r["records"], "on" if r["sync"] else "off", seconds_text(r["command_s"]),
                        seconds_text(r["floor_s"]), seconds_text(r["sqlite_s"]), r["ratio"], r["sqlite_ratio"],
                        faults_text(r)))
    out += ["", "## What each case does", "", "| Command | Floor | SQLite |", "|---|---|---|"]
    out += ["| %s | %s | %s |" % (c["command"], c["floor"], c["sqlite"]) for c in data["cases"]]
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


README_BEGIN = "<!-- figures: written by report.py -->"
README_END = "<!-- end of figures -->"


def write_readme_figures(data, path):
    """Puts the summary between the two markers of README.md, when it has them."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return
    begin, end = text.find(README_BEGIN), text.find(README_END)
    if begin < 0 or end < begin:
        return
    figures = "\n".join([README_BEGIN, ""] + run_lines(data) + [""] + summary_lines(data) + ["", README_END])
    with open(path, "w") as f:
        f.write(text[:begin] + figures + text[end + len(README_END):])


def write_plot(data, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cases = data["cases"]
    columns = 4
    rows = (len(cases) + columns - 1) // columns
    fig, axes = plt.subplots(rows, columns, figsize=(3.4 * columns, 2.7 * rows), squeeze=False)
    series = [("command_s", "xvpd_mgr", "tab:blue"), ("floor_s", "floor", "black"), ("sqlite_s", "SQLite", "tab:orange")]
    for ax, c in zip(axes.flat, cases):
        for sync, style in ((0, "-"), (1, "--")):
            points = sorted((r for r in data["results"] if r["case"] == c["name"] and r["sync"] == sync),
                            key=lambda r: r["records"])
            if not points:
                continue
            for key, label, colour in series:
                ax.plot([r["records"] for r in points], [r[key] for r in points], style, marker="o",
                        markersize=3, color=colour, label="%s, sync %s" % (label, "on" if sync else "off"))
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(c["command"], fontsize=8)
        ax.tick_params(labelsize=7)
        ax.grid(True, which="major", linewidth=0.3)
        ax.set_xlabel("records", fontsize=7)
        ax.set_ylabel("seconds", fontsize=7)
    for ax in list(axes.flat)[len(cases):]:
        ax.axis("off")
    handles, labels = axes.flat[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower right", fontsize=7, ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)
    small_png(path)


def small_png(path):
    """Keeps the committed plot small: a 32-colour palette is plenty for it."""
    try:
        from PIL import Image
    except ImportError:
        return
    with Image.open(path) as image:
        small = image.convert("RGB").quantize(colors=32)
    small.save(path, optimize=True)


def main():
    args = parse_args()
    if args.from_json:
        with open(args.from_json) as f:
            data = json.load(f)
    else:
        if not os.access(args.bench, os.X_OK):
            sys.exit("report: no vpd_bench at %s (build it, or give --bench)" % args.bench)
        data = run_all(args)
    os.makedirs(args.out, exist_ok=True)
    if not args.from_json:
        with open(os.path.join(args.out, "results.json"), "w") as f:
            json.dump(data, f, indent=1)
            f.write("\n")
    write_markdown(data, os.path.join(args.out, "report.md"))
    write_readme_figures(data, os.path.join(args.out, "README.md"))
    try:
        write_plot(data, os.path.join(args.out, "plot.png"))
    except ImportError:
        sys.exit("report: matplotlib is missing (tools/setup.sh installs python3-matplotlib); "
                 "the tables are written, the plot is not")
    print("report: written to %s" % args.out, file=sys.stderr)


if __name__ == "__main__":
    main()
