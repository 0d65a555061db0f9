"""The performance pages, made from benchmarks/results/*.json when the site is built.

Each results file is one benchmark run (machine kind, CPU, pinning, commit, protocol and a
row per workload, side and thread count): a training run of benchmarks/bench.py (times per
epoch), or with ``"kind": "latency"`` a run of benchmarks/latency.py (per-call p50 / p99).
performance/latest.md shows the newest run of every machine and kind as a table and a chart; performance/history.md lists every run, newest
first, each with its table. Both pages are written into the source tree at builder-inited
(they are not kept in git) and the charts into performance/_charts/.
"""

import json
from pathlib import Path

RESULTS_SCHEMA = 1


def load_runs(folder):
    """Every results file of folder, newest first, each with its file name."""
    runs = []
    for path in sorted(Path(folder).glob("*.json")):
        run = json.loads(path.read_text())
        if run.get("schema") != RESULTS_SCHEMA:
            raise ValueError(f"{path}: results schema {run.get('schema')!r}, expected {RESULTS_SCHEMA}")
        run["file"] = path.name
        runs.append(run)
    return sorted(runs, key=lambda r: r["date"], reverse=True)


def kind_of(run):
    return run.get("kind", "training")


def latest_per_machine(runs):
    """The newest run of each machine kind and benchmark kind: training runs first, by machine name."""
    latest = {}
    for run in runs:
        latest.setdefault((run["machine"], kind_of(run)), run)
    return [latest[key] for key in sorted(latest, key=lambda k: (k[1] != "training", k[1], k[0]))]


def title_of(run):
    return run["machine"] if kind_of(run) == "training" else f"{run['machine']}: {kind_of(run)}"


def sides_of(run):
    """The run's sides in first-seen order, kestrix first."""
    sides = []
    for row in run["rows"]:
        if row["side"] not in sides:
            sides.append(row["side"])
    return sorted(sides, key=lambda s: s != "kestrix")


def cell(row):
    """'12.3 ms (1.45×)', '1.45×' or '—'."""
    if row is None:
        return "—"
    parts = []
    if row.get("p50_us") is not None:
        parts.append(f"{row['p50_us']:g} / {row['p99_us']:g} µs")
    if row.get("best_ms") is not None:
        parts.append(f"{row['best_ms']:.3g} ms" if row["best_ms"] < 100 else f"{row['best_ms']:.0f} ms")
    if row.get("ratio_best") is not None and row["side"] != "kestrix":
        ratio = f"{row['ratio_best']:.2f}×"
        parts.append(f"({ratio})" if parts else ratio)
    return " ".join(parts) or "—"


def run_table(run):
    """A Markdown table: a line per (workload, threads), a column per side."""
    sides = sides_of(run)
    index = {(r["workload"], r["threads"], r["side"]): r for r in run["rows"]}
    keys = []
    for row in run["rows"]:
        if (row["workload"], row["threads"]) not in keys:
            keys.append((row["workload"], row["threads"]))
    lines = ["| workload | threads | " + " | ".join(sides) + " |", "|---|---:|" + "---:|" * len(sides)]
    for workload, threads in keys:
        cells = [cell(index.get((workload, threads, side))) for side in sides]
        lines.append(f"| {workload} | {threads} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def run_facts(run, history_link=True):
    facts = [
        f"- **Date**: {run['date']}; **commit** `{run['commit']}`",
        f"- **CPU**: {run['cpu']}; {run.get('platform', '')}",
        f"- **Pinning**: {run['pinning']}",
        f"- **Protocol**: {run['protocol']}",
        f"- **Ratio**: {run['ratio']}",
        f"- **Source**: {run['source']}; file `benchmarks/results/{run['file']}`",
    ]
    versions = run.get("versions") or {}
    if versions:
        facts.append("- **Versions**: " + "; ".join(f"{side}: {v}" for side, v in versions.items()))
    return "\n".join(facts)


def plot_run(run, path):
    """Bars of each peer's best time over kestrix's, a group per workload, a panel per thread count."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, NullFormatter

    peers = [s for s in sides_of(run) if s != "kestrix"]
    thread_counts = sorted({r["threads"] for r in run["rows"]})
    workloads = list(dict.fromkeys(r["workload"] for r in run["rows"]))
    index = {(r["workload"], r["threads"], r["side"]): r.get("ratio_best") for r in run["rows"]}
    tall = len(workloads) > 6
    fig, axes = plt.subplots(1, len(thread_counts), figsize=(5.5 * len(thread_counts) + 1, 5.5 if tall else 3.8),
                             squeeze=False, sharey=True)
    width = 0.8 / max(len(peers), 1)
    for ax, threads in zip(axes[0], thread_counts):
        for i, peer in enumerate(peers):
            values = [index.get((w, threads, peer)) or 0 for w in workloads]
            ax.bar([x + i * width for x in range(len(workloads))], values, width, label=peer)
        ax.axhline(1, color="black", linewidth=0.8)
        ax.set_xticks([x + width * (len(peers) - 1) / 2 for x in range(len(workloads))], workloads,
                      rotation=90 if len(workloads) > 6 else 0, fontsize=7 if len(workloads) > 6 else 9)
        ax.set_yscale("log")
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}×"))
        ax.yaxis.set_minor_formatter(NullFormatter())
        ax.set_title(f"{threads} thread{'s' if threads > 1 else ''}")
    axes[0][0].set_ylabel("side's time / kestrix's (log)")
    axes[0][-1].legend(fontsize=7)
    fig.suptitle(f"{title_of(run)}, {run['date'][:10]}: above 1, kestrix is faster", fontsize=10)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=90)
    plt.close(fig)


def latest_page(runs, charts):
    parts = ["# Latest runs\n",
             "The newest benchmark run of each kind of machine, read from `benchmarks/results/`; "
             "{doc}`history` has every run and {doc}`reading` says how to read them.\n"]
    for run in latest_per_machine(runs):
        chart = f"_charts/{Path(run['file']).stem}.png"
        plot_run(run, charts / Path(chart).name)
        parts += [f"## {title_of(run)}\n", run_facts(run), "",
                  f"```{{image}} {chart}\n:alt: side's time over kestrix's for {title_of(run)}\n```\n",
                  run_table(run), ""]
    return "\n".join(parts)


def history_page(runs):
    parts = ["# History of the runs\n", "Every results file of `benchmarks/results/`, newest first.\n"]
    for run in runs:
        parts += [f"## {run['date'][:10]}, {title_of(run)}\n", run_facts(run), "", run_table(run), ""]
    return "\n".join(parts)


def write_pages(app):
    src = Path(app.srcdir) / "performance"
    runs = load_runs(Path(app.srcdir).parent / "benchmarks" / "results")
    for name, text in (("latest.md", latest_page(runs, src / "_charts")), ("history.md", history_page(runs))):
        target = src / name
        if not target.is_file() or target.read_text() != text:  # unchanged pages are not rebuilt
            target.write_text(text)


def setup(app):
    app.connect("builder-inited", write_pages)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
