#!/usr/bin/python3
"""Builds scripts/bench's table from what the benchmarks wrote in one run.

Usage: bench_table.py FIGURES_TSV GBENCH_JSON...

FIGURES_TSV holds the lines the end-to-end benchmarks append (bench/figures.h). The Google Benchmark programs
write JSON; their figures are paired here with the reference measured beside them in the same program run.
Prints a Markdown table: figure, value, reference, ratio, target, verdict.
"""
import json
import sys

# (program, figure text, benchmark, reference text, reference benchmark or None, target text, test of the value
# or of the ratio).
GBENCH_FIGURES = [
    ("harbor_bench", "Harbor: seal + open, 64 KiB", "BM_SealOpen/65536",
     "AES-256-GCM encrypt + decrypt with OpenSSL, same bytes", "BM_RawEVPEncryptDecrypt/65536",
     "within 1.3x", lambda value, ratio: ratio <= 1.3),
    ("harbor_bench", "Harbor: seal + open, 1 KiB", "BM_SealOpen/1024",
     "AES-256-GCM encrypt + decrypt with OpenSSL, same bytes", "BM_RawEVPEncryptDecrypt/1024", "", None),
    ("harbor_bench", "Harbor: parse the largest request (64 KiB body)", "BM_ParseMaximumRequest", "", None, "",
     None),
    ("journal_bench", "journal: acceptReceipt of a new id, 1,000 entries", "BM_AcceptReceiptNewId",
     "two atomic fsynced replacements of a file that size", "BM_FloorTwoDurableReplacements", "within 1.3x",
     lambda value, ratio: ratio <= 1.3),
    ("transport_bench", "Ferry: HTTPTransport::send of a small POST on loopback", "BM_HTTPTransportSend",
     "bare libcurl easy transfer, same request", "BM_BareLibcurlEasy", "within 1.3x",
     lambda value, ratio: ratio <= 1.3),
    ("notes_bench", "notes store: open with 100,000 notes", "BM_OpenStore", "", None, "< 1000 ms",
     lambda value, ratio: value < 1000),
    ("notes_bench", "notes store: visible list with a search term, 100,000 notes", "BM_VisibleNotesWithSearch", "",
     None, "< 50 ms", lambda value, ratio: value < 50),
    ("notes_bench", "notes store: visible list after an edit", "BM_VisibleNotesAfterEdit", "", None, "", None),
    ("notes_bench", "notes store: save of one changed note", "BM_SaveOneChangedNote", "", None, "< 5 ms",
     lambda value, ratio: value < 5),
]

TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1000.0}


def gbench_times(paths):
    """Real time in milliseconds per program and benchmark name: the median of the repetitions where there were
    several, otherwise the one run."""
    times, medians = {}, {}
    for path in paths:
        program = path.rsplit("/", 1)[-1].removesuffix(".json")
        with open(path, encoding="utf-8") as file:
            data = json.load(file)
        for run in data.get("benchmarks", []):
            if run.get("error_occurred"):
                continue
            name = run.get("run_name", run["name"]).split("/real_time")[0].split("/iterations:")[0]
            value = run["real_time"] * TO_MS[run.get("time_unit", "ns")]
            if run.get("run_type", "iteration") == "iteration":
                times.setdefault((program, name), value)
            elif run.get("aggregate_name") == "median":
                medians[(program, name)] = value
    times.update(medians)
    return times


def number(value):
    if value == 0:
        return "0"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    if abs(value) >= 1:
        return f"{value:.2f}"
    return f"{value:.3g}"


def with_unit(value, unit):
    if unit in ("ms", "µs") and value < 0.1:
        return f"{number(value * 1000)} µs" if unit == "ms" else f"{number(value)} µs"
    return f"{number(value)} {unit}".rstrip()


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(argv) >= 2 else 2
    rows = []
    times = gbench_times(argv[2:])
    for program, text, name, reference_text, reference, target, test in GBENCH_FIGURES:
        if (program, name) not in times:
            if any(p == program for p, _ in times):
                rows.append((text, "not measured", "", "", target, "missing"))
            continue
        value = times[(program, name)]
        reference_value = times.get((program, reference)) if reference else None
        ratio = value / reference_value if reference_value else None
        verdict = ("met" if test(value, ratio) else "missed") if test else ""
        rows.append((text, with_unit(value, "ms"),
                     f"{reference_text}: {with_unit(reference_value, 'ms')}" if reference_value else "",
                     f"{ratio:.2f}x" if ratio else "", target, verdict))
    try:
        with open(argv[1], encoding="utf-8") as file:
            lines = [line.rstrip("\n").split("\t") for line in file if line.strip()]
    except FileNotFoundError:
        lines = []
    for fields in lines:
        if len(fields) != 7:
            print(f"bench_table.py: skipped a malformed line of {argv[1]}: {fields}", file=sys.stderr)
            continue
        name, value, unit, reference, reference_value, target, verdict = fields
        value, reference_value = float(value), float(reference_value)
        ratio = value / reference_value if reference and reference_value else None
        rows.append((name, with_unit(value, unit), f"{reference}: {with_unit(reference_value, unit)}" if reference else "",
                     f"{ratio:.2f}x" if ratio else "", target, verdict))
    print("| figure | value | reference, same run | ratio | target | |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        cells = list(row)
        if cells[5] == "missed":
            cells[5] = "**missed**"
        print("| " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
