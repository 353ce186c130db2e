#!/usr/bin/python3
"""Runs vpd_bench for every case, size and setting and writes the report.

Settings: the store on disk (the directory of --store-dir, default TMPDIR or
/tmp) with syncing off and with syncing on, and the store in memory (tmpfs,
--memory-dir, default /dev/shm) with syncing off, where no other process's
disk traffic delays a rename.

Each measurement (one case at one size and setting) runs in a fresh process
of its own, so that no other command, size or SQLite warms or fragments its
heap; where `unshare --ipc` works, in an IPC namespace of its own, so that
its lock is not the one that other processes' calls hold.  Inside it
vpd_bench repeats the command, its floor and the SQLite job, each untimed
once first, and gives their medians.  With --fresh N every single timing
gets a process of its own instead (no untimed run: the first call of a
process is what is timed) and the figure is the median over the N processes.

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
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
DEFAULT_BENCH = os.path.join(SOURCE, "build", "default", "bench", "vpd_bench")
MIB = 1024 * 1024

# A setting: where the store lies and whether syncing is on.
OFF, ON, MEMORY = ("disk", 0), ("disk", 1), ("memory", 0)
SETTING_NAMES = {OFF: "syncing off", ON: "syncing on", MEMORY: "in memory"}
SETTING_COLUMNS = {OFF: "", ON: ", sync", MEMORY: ", memory"}

# The speed targets: case, records (None: every size), setting, highest ratio to the floor.
TARGETS = [
    ("request", 65535, OFF, 1.1), ("request", 8000, OFF, 1.6), ("request", 1000, OFF, 2.5),
    ("search_location", 65535, OFF, 1.3), ("search_location", 8000, OFF, 1.6),
    ("search_location", 1000, OFF, 2.5),
    ("search_ccin", 65535, OFF, 1.3), ("search_ccin", 8000, OFF, 1.6), ("search_ccin", 1000, OFF, 2.5),
    ("config_request", None, OFF, 3.0), ("profile_request", None, OFF, 3.0),
    ("alter", 65535, OFF, 1.3), ("alter", 8000, OFF, 1.6), ("alter", 1000, OFF, 2.5),
    ("delete", None, OFF, 1.3), ("move", None, OFF, 1.3), ("update_common", None, OFF, 1.3),
    ("delete", None, ON, 1.8), ("move", None, ON, 1.8), ("update_common", None, ON, 1.8),
    ("request_traced", 65535, OFF, 3.0),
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
    p.add_argument("--sync", type=int, nargs="+", default=[0, 1], choices=[0, 1],
                   help="sync settings of the store on disk")
    p.add_argument("--store-dir", help="directory (and so file system) of the stores on disk")
    p.add_argument("--memory-dir", default="/dev/shm",
                   help="a tmpfs directory for the store in memory; \"\" leaves that setting out")
    p.add_argument("--runs", type=int, default=15, help="least number of counted runs")
    p.add_argument("--seconds", type=float, default=0.5, help="least time of a measurement")
    p.add_argument("--fresh", type=int, default=0, metavar="N",
                   help="one process per timing, N processes per measurement")
    p.add_argument("--shared-lock", action="store_true",
                   help="share the lock's semaphore with the machine's other processes instead of "
                        "giving each measurement an IPC namespace of its own")
    p.add_argument("--nice", type=int, default=0,
                   help="niceness of the measuring processes (below 0 needs root): on a loaded "
                        "machine it keeps other work from taking their processor")
    return p.parse_args()


def list_cases(bench):
    out = subprocess.run([bench, "--list"], check=True, capture_output=True, text=True).stdout
    cases = []
    for line in out.splitlines():
        name, command, floor, sqlite = line.split("\t")
        cases.append({"name": name, "command": command, "floor": floor, "sqlite": sqlite})
    return cases


def own_ipc_prefix(args):
    """`unshare --ipc` when it works here: the measurement's lock is then its
    own, so it neither waits for other processes' calls nor delays them."""
    if args.shared_lock:
        return []
    try:
        subprocess.run(["unshare", "--ipc", "true"], check=True, capture_output=True)
        return ["unshare", "--ipc"]
    except (OSError, subprocess.CalledProcessError):
        return []


def filesystem_of(path):
    best, kind = "", "?"
    with open("/proc/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            mount_point, fs = fields[1], fields[2]
            if path.startswith(mount_point) and len(mount_point) > len(best):
                best, kind = mount_point, fs
    return kind


def settings_of(args):
    settings = [("disk", s) for s in args.sync]
    if args.memory_dir:
        if filesystem_of(os.path.realpath(args.memory_dir)) == "tmpfs":
            settings.append(MEMORY)
        else:
            print("report: %s is no tmpfs: no figures in memory" % args.memory_dir, file=sys.stderr)
    return settings


def run_once(args, case, records, setting, extra):
    store, sync = setting
    cmd = args.prefix + [args.bench, "--case", case, "--records", str(records), "--sync", str(sync)] + extra
    env = dict(os.environ)
    directory = args.memory_dir if store == "memory" else args.store_dir
    if directory:
        env["TMPDIR"] = directory
    niceness = args.nice
    done = subprocess.run(cmd, capture_output=True, text=True, env=env,
                          preexec_fn=(lambda: os.nice(niceness)) if niceness else None)
    if done.returncode != 0:
        sys.exit("report: %s failed:\n%s" % (" ".join(cmd), done.stderr))
    result = json.loads(done.stdout)
    result["store"] = store
    return result


def measure(args, case, records, setting):
    if args.fresh <= 0:
        extra = ["--runs", str(args.runs), "--seconds", str(args.seconds)]
        return run_once(args, case, records, setting, extra)
    once = [run_once(args, case, records, setting, ["--runs", "1", "--seconds", "0", "--warmup", "0"])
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


def mode_text(args):
    if args.fresh > 0:
        text = "one process per timing, %d per measurement" % args.fresh
    else:
        text = ("one process per measurement, at least %d runs and %.1f s after one untimed run" %
                (args.runs, args.seconds))
    if args.nice:
        text += ", niceness %d" % args.nice
    if args.prefix:
        return text + ", each in an IPC namespace of its own (a lock of its own)"
    return text + ", the lock shared with the machine's other processes"


def run_all(args):
    args.prefix = own_ipc_prefix(args)
    cases = list_cases(args.bench)
    if args.cases:
        cases = [c for c in cases if c["name"] in args.cases]
    settings = settings_of(args)
    load_before = os.getloadavg()[0]
    results = []
    for c in cases:
        for records in args.sizes:
            for setting in settings:
                r = measure(args, c["name"], records, setting)
                print("report: %-16s %6d records, %-11s %7.2fx (SQLite %.2fx)" %
                      (c["name"], records, SETTING_NAMES[setting], r["ratio"], r["sqlite_ratio"]),
                      file=sys.stderr)
                results.append(r)
    return {
        "machine": {
            "cpu": cpu_model(), "cores": os.cpu_count(), "kernel": platform.release(),
            "filesystem": filesystem_of(os.path.realpath(args.store_dir or tempfile.gettempdir())),
            "load": "%.1f at the start, %.1f at the end" % (load_before, os.getloadavg()[0]),
        },
        "run": {
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "library": library_commit(),
            "sqlite": results[0].get("sqlite_version", "?") if results else "?",
            "mode": mode_text(args),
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


def setting_of(r):
    return (r.get("store", "disk"), r["sync"])


def find(data, case, records, setting):
    for r in data["results"]:
        if r["case"] == case and r["records"] == records and setting_of(r) == setting:
            return r
    return None


def sizes_of(data):
    return sorted({r["records"] for r in data["results"]})


def settings_in(data):
    present = {setting_of(r) for r in data["results"]}
    return [s for s in (OFF, ON, MEMORY) if s in present]


def command_name(data, case):
    return next(c["command"] for c in data["cases"] if c["name"] == case)


def ratio_table(data, key, title):
    sizes = sizes_of(data)
    settings = settings_in(data)
    head = ["Command"] + ["%d%s" % (n, SETTING_COLUMNS[s]) for s in settings for n in sizes]
    lines = ["### " + title, "", "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for c in data["cases"]:
        cells = []
        for s in settings:
            for n in sizes:
                r = find(data, c["name"], n, s)
                cells.append("%.2f×" % r[key] if r else "")
        lines.append("| %s | %s |" % (c["command"], " | ".join(cells)))
    return lines


def target_rows(data):
    """The rows of the targets table; each ends with "| yes |", "| **no** |" or
    "| on disk only |" (met on disk, where a busy disk can bring command and
    floor close together, and not in memory)."""
    rows = []
    for case, records, setting, limit in TARGETS:
        for n in [records] if records else sizes_of(data):
            r = find(data, case, n, setting)
            if r is None:
                continue
            memory = find(data, case, n, MEMORY) if setting == OFF else None
            met = "yes" if r["ratio"] <= limit else "**no**"
            if met == "yes" and memory and memory["ratio"] > limit:
                met = "on disk only"
            rows.append("| %s | %d | %s | ≤ %.1f× | %.2f× | %s | %s |" %
                        (command_name(data, case), n, SETTING_NAMES[setting], limit, r["ratio"],
                         "%.2f×" % memory["ratio"] if memory else "", met))
    return rows


def trace_rows(data):
    cap = data["run"].get("trace_cap", 8 * MIB)
    rows = []
    for n in sizes_of(data):
        r = find(data, "request_traced", n, OFF)
        if r is None or not r.get("trace_bytes"):
            continue
        calls = cap // r["trace_bytes"]
        rows.append("| %d | %.2f MB | %d | %s |" % (n, r["trace_bytes"] / 1e6, calls,
                                                   "yes" if calls >= TRACE_CALLS_HELD else "**no**"))
    return cap, rows


def run_lines(data):
    m, run = data["machine"], data["run"]
    return [
        "Machine: %s, %s cores, Linux %s, store on %s (\"memory\": tmpfs), load average %s.  Run %s; "
        "library at \"%s\"; SQLite %s." % (m["cpu"], m["cores"], m["kernel"], m["filesystem"], m.get("load", "?"),
                                            run["date"], run["library"], run["sqlite"]),
        "Each figure is a median: %s.  Ratios are to the floor timed in the same process and run." % run["mode"],
    ]


def summary_lines(data):
    out = ratio_table(data, "ratio", "xvpd_mgr")
    out += [""]
    out += ratio_table(data, "sqlite_ratio", "SQLite doing the same job")
    rows = target_rows(data)
    out += ["", "Targets met: %d of %d (see report.md)." % (sum(1 for r in rows if r.endswith("| yes |")),
                                                            len(rows))]
    cap = data["run"].get("trace_cap", 8 * MIB)
    traced = [r for r in data["results"] if r["case"] == "request_traced" and setting_of(r) == OFF]
    largest = max(traced, key=lambda r: r["records"], default=None)
    if largest and largest.get("trace_bytes"):
        out += ["One traced lookup at %d records writes %.1f MB of trace; the default cap of %d MiB holds %d "
                "such calls." % (largest["records"], largest["trace_bytes"] / 1e6, cap // MIB,
                                 cap // largest["trace_bytes"])]
    return out


def write_markdown(data, path):
    out = ["# Benchmark figures", ""] + run_lines(data) + ["", "## Ratio to the floor", ""]
    out += summary_lines(data)
    out += ["", "## Targets", "",
            "Judged with the store on disk; \"In memory\" is the same ratio with the store in tmpfs, where "
            "other processes' disk traffic cannot hide the command's own cost.", "",
            "| Command | Records | Setting | Target | Measured | In memory | Met |",
            "|---|---|---|---|---|---|---|"]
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
            "| Command | Records | Setting | xvpd_mgr | Floor | SQLite | Ratio | SQLite ratio | Page faults |",
            "|---|---|---|---|---|---|---|---|---|"]
    for c in data["cases"]:
        for r in (r for r in data["results"] if r["case"] == c["name"]):
            out.append("| %s | %d | %s | %s | %s | %s | %.2f× | %.2f× | %s |" %
                       (c["command"], r["records"], SETTING_NAMES[setting_of(r)], seconds_text(r["command_s"]),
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
    rows = (len(cases) + columns) // columns  # one panel more, for the legend
    fig, axes = plt.subplots(rows, columns, figsize=(3.4 * columns, 2.7 * rows), squeeze=False)
    series = [("command_s", "xvpd_mgr", "tab:blue"), ("floor_s", "floor", "black"),
              ("sqlite_s", "SQLite", "tab:orange")]
    styles = {OFF: "-", ON: "--", MEMORY: ":"}
    for ax, c in zip(axes.flat, cases):
        for setting in settings_in(data):
            points = sorted((r for r in data["results"] if r["case"] == c["name"] and setting_of(r) == setting),
                            key=lambda r: r["records"])
            for key, label, colour in series:
                ax.plot([r["records"] for r in points], [r[key] for r in points], styles[setting], marker="o",
                        markersize=3, color=colour, label="%s, %s" % (label, SETTING_NAMES[setting]))
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(textwrap.fill(c["command"], 44), fontsize=8)
        ax.tick_params(labelsize=7)
        ax.grid(True, which="major", linewidth=0.3)
        ax.set_xlabel("records", fontsize=7)
        ax.set_ylabel("seconds", fontsize=7)
    spare = list(axes.flat)[len(cases):]
    for ax in spare:
        ax.axis("off")
    handles, labels = axes.flat[0].get_legend_handles_labels()
    spare[0].legend(handles, labels, loc="center", fontsize=7)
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


def write_results(data, path):
    """results.json with one line per measurement, to keep it small and its diffs readable."""
    with open(path, "w") as f:
        f.write("{\n")
        for key in ("machine", "run", "cases"):
            f.write(" %s: %s,\n" % (json.dumps(key), json.dumps(data[key])))
        f.write(' "results": [\n  ' + ",\n  ".join(json.dumps(r) for r in data["results"]) + "\n ]\n}\n")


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
        write_results(data, os.path.join(args.out, "results.json"))
    write_markdown(data, os.path.join(args.out, "report.md"))
    write_readme_figures(data, os.path.join(args.out, "README.md"))
    try:
        write_plot(data, os.path.join(args.out, "plot.png"))
    except ImportError:
        sys.exit("report: matplotlib is missing (tools/setup.sh --dev installs python3-matplotlib); "
                 "the tables are written, the plot is not")
    print("report: written to %s" % args.out, file=sys.stderr)


if __name__ == "__main__":
    main()
