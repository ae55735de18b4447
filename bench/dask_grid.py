"""A grid through Dask worker processes against the in-process call at the same cores.

    python bench/dask_grid.py [--model cube|torus|MESH] [--sizes 512 1024] [--workers 1 2 4 8]
                              [--cores 8] [--chunks 128] [--threads T] [--compressor fast|zstd|none]
                              [--repeats 3]

Two tables per size, each run in a fresh child process pinned to its cores:

* equal cores: `Engine.grid` in one process on C cores (the values in memory)
  against `torvex.dask.grid(...).to_zarr` on a local cluster of N worker
  processes splitting the same C cores (N = 1, 2, 4, 8): the overhead is
  the Dask run's time over the in-process time, minus 1;
* scaling: N workers of one core each against `Engine.grid` on N cores.

The equal-cores table also times the chunks' own code run one chunk after
the other in one process, into one array (no Dask, no Zarr): what the Dask
runs would cost without the cluster and the writes.

The Dask times include writing the Zarr array (on the local disk, with the
codec asked for) and each worker's engine build, not the cluster's start.
Per chunk: the median time of a chunk's task (Dask's task stream; one task
computes a chunk and writes it), and, measured after the run in one worker
on its own cores, the median time of computing a chunk alone and of
compressing and writing it alone (three chunks: a corner, one across the
surface, the middle). Memory per worker: the peak resident memory of each
worker process (VmHWM). Load: the host's one-minute load average when each
run started (the host is shared). Runs are interleaved in rotating order;
the figures are medians; the CPU time of every process of a run (for Dask:
this one, which holds the client, the scheduler and the local cluster's
nannies, and the workers) is given beside the elapsed time,
since on a loaded host it is the steadier measure of overhead. Results go to
bench/results/dask_grid_<model>_<sizes>.md.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from results import write_results  # noqa: E402

CUBE = (np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], np.float64),
        np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                  [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]]))


def model(name):
    import torvex
    from torvex.cli import make_torus

    if name == "cube":
        return torvex.Engine(*CUBE)
    if name == "torus":
        return torvex.Engine(*make_torus())
    return torvex.Engine(*torvex.load_mesh(name))


def cpu_seconds():
    """CPU time this process has used so far, every thread, user and system."""
    times = os.times()
    return times.user + times.system


def peak_memory():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


def compressors(name):
    if name == "fast":
        return "fast"
    if name == "zstd":
        return "auto"  # Zarr's default
    return None


def chunk_costs(grid, job, folder):
    """In a worker: the median time of computing three of the grid's chunks
    alone and of compressing and writing each alone."""
    import zarr

    import torvex.dask

    values = grid.values
    blocks = [(0, 0, 0), tuple(n // 2 for n in values.numblocks), tuple(n // 3 for n in values.numblocks)]
    target = zarr.create_array(store=os.path.join(folder, "costs.zarr"), shape=values.shape,
                               chunks=tuple(c[0] for c in values.chunks), dtype=values.dtype, overwrite=True,
                               compressors=(torvex.dask.fast_compressor() if job["compressor"] == "fast"
                                            else compressors(job["compressor"])),
                               config={"write_empty_chunks": True})
    computing, writing = [], []
    for block in blocks:
        piece = values.blocks[block]
        started = time.perf_counter()
        chunk = piece.compute(scheduler="sync")
        computing.append(time.perf_counter() - started)
        region = tuple(slice(sum(c[:i]), sum(c[:i + 1])) for c, i in zip(values.chunks, block))
        started = time.perf_counter()
        target[region] = chunk
        writing.append(time.perf_counter() - started)
    return statistics.median(computing), statistics.median(writing)


def run_one(job):
    """One timed run, in this (pinned) process; returns its figures."""
    import torvex

    load = os.getloadavg()[0]
    engine = model(job["model"])
    size = job["size"]
    if job["workers"] == 0:
        cpu, started = cpu_seconds(), time.perf_counter()
        engine.grid(size, progress=False)
        return {"seconds": time.perf_counter() - started, "cpu": cpu_seconds() - cpu, "memory": [peak_memory()],
                "load": load}
    if job["workers"] < 0:
        # The chunks' own code, one after the other in this process, into one
        # array as Engine.grid: the path without Dask or Zarr.
        import torvex.dask

        cpu, started = cpu_seconds(), time.perf_counter()
        values = torvex.dask.grid(engine, size, chunks=job["chunks"]).values
        out = np.empty(values.shape, values.dtype)
        for block in np.ndindex(*values.numblocks):
            region = tuple(slice(sum(c[:i]), sum(c[:i + 1])) for c, i in zip(values.chunks, block))
            out[region] = values.blocks[block].compute(scheduler="sync")
        return {"seconds": time.perf_counter() - started, "cpu": cpu_seconds() - cpu, "memory": [peak_memory()],
                "load": load}
    import distributed
    import torvex.dask

    folder = tempfile.mkdtemp(prefix="torvex-bench-", dir=job["scratch"])
    try:
        with torvex.dask.client(workers=job["workers"], threads=job["threads"]) as client:
            grid = torvex.dask.grid(engine, size, chunks=job["chunks"])
            # Every process of the cluster: this one (client, scheduler and the
            # local cluster's nannies, which live here) and the workers.
            workers_cpu = client.run(cpu_seconds)
            with distributed.get_task_stream(client) as stream:
                cpu, started = cpu_seconds(), time.perf_counter()
                grid.to_zarr(os.path.join(folder, "g.zarr"), progress=False,
                             compressors=compressors(job["compressor"]))
                seconds = time.perf_counter() - started
                cpu = cpu_seconds() - cpu
            cpu += sum(client.run(cpu_seconds).values()) - sum(workers_cpu.values())
            # A chunk's task (where the graph's optimisation fused the engine's
            # key into a chunk, also the alias it leaves, which computes nothing).
            tasks = [t for t in (sum(s["stop"] - s["start"] for s in task["startstops"] if s["action"] == "compute")
                                 for task in stream.data if "torvex-write" in str(task["key"])) if t > 0]
            memory = list(client.run(peak_memory).values())
            first = sorted(client.scheduler_info()["workers"])[0]
            computing, writing = client.submit(chunk_costs, grid, job, folder, workers=[first], pure=False).result()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return {"seconds": seconds, "cpu": cpu, "memory": memory, "load": load,
            "chunks": int(np.prod(grid.values.numblocks)),
            "task": statistics.median(tasks) if tasks else float("nan"), "computing": computing,
            "writing": writing}


def launch(job, cores):
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--one", json.dumps(job)],
                          capture_output=True, text=True, preexec_fn=lambda: os.sched_setaffinity(0, cores))
    if done.returncode != 0:
        raise RuntimeError(f"run {job} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def interleave(jobs, repeats):
    """Every (job, cores) `repeats` times in rotating order; lists of results."""
    results = [[] for _ in jobs]
    for repeat in range(repeats):
        order = list(range(len(jobs)))
        order = order[repeat % len(jobs):] + order[:repeat % len(jobs)]
        if repeat % 2:
            order.reverse()
        for k in order:
            time.sleep(0.5)
            results[k].append(launch(*jobs[k]))
    return results


def mb(n):
    return f"{n / 2 ** 20:.0f} MB"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--one", help=argparse.SUPPRESS)
    parser.add_argument("--model", default="cube")
    parser.add_argument("--sizes", type=int, nargs="+", default=[512, 1024])
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--cores", type=int, default=8, help="total cores of the equal-cores table")
    parser.add_argument("--chunks", type=int, default=128)
    parser.add_argument("--threads", type=int, default=None,
                        help="tasks at a time per worker (default: torvex.dask.local_cluster's)")
    parser.add_argument("--compressor", choices=("fast", "zstd", "none"), default="fast",
                        help="the Zarr codec: torvex.dask's default (fast), Zarr's default (zstd) or none")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--tables", nargs="+", choices=("equal", "scaling"), default=["equal", "scaling"],
                        help="which tables to measure (default: both)")
    parser.add_argument("--scratch", default=None, help="folder for the Zarr arrays (default: the system's)")
    args = parser.parse_args()
    if args.one:
        print(json.dumps(run_one(json.loads(args.one))))
        return
    available = sorted(os.sched_getaffinity(0))
    if args.cores > len(available) or max(args.workers) > len(available):
        sys.exit(f"needs {max(args.cores, max(args.workers))} cores, {len(available)} available")
    base = {"model": args.model, "chunks": args.chunks, "scratch": args.scratch, "threads": args.threads,
            "compressor": args.compressor}
    rows = ["| table | size | run | cores | seconds (median) | Mpoints/s | vs in-process | CPU seconds (median) | "
            "CPU vs in-process | load | chunks | per chunk: task / computing alone / writing alone | "
            "peak memory per process |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for size in args.sizes:
        points = size ** 3
        tables = []
        if "equal" in args.tables:
            tables.append(("equal cores", [(dict(base, size=size, workers=0), available[:args.cores]),
                                           (dict(base, size=size, workers=-1), available[:args.cores])]
                           + [(dict(base, size=size, workers=n), available[:args.cores]) for n in args.workers]))
        if "scaling" in args.tables:
            tables.append(("scaling", [job for n in args.workers for job in
                                       ((dict(base, size=size, workers=0), available[:n]),
                                        (dict(base, size=size, workers=n), available[:n]))]))
        for name, jobs in tables:
            results = interleave(jobs, args.repeats)
            inprocess, inprocess_cpu = {}, {}
            for (job, cores), runs in zip(jobs, results):
                if job["workers"] == 0:
                    inprocess[len(cores)] = statistics.median(r["seconds"] for r in runs)
                    inprocess_cpu[len(cores)] = statistics.median(r["cpu"] for r in runs)
            for (job, cores), runs in zip(jobs, results):
                seconds = statistics.median(r["seconds"] for r in runs)
                memory = max(max(r["memory"]) for r in runs)
                if job["workers"] == 0:
                    label, versus, chunk_text, chunks = "in-process Engine.grid", "1", "", ""
                elif job["workers"] < 0:
                    label, chunk_text, chunks = "in-process, chunk by chunk (no Dask, no Zarr)", "", ""
                    versus = f"{seconds / inprocess[len(cores)]:.3f}"
                else:
                    label = f"{job['workers']} worker{'s' if job['workers'] > 1 else ''} x " \
                            f"{len(cores) // job['workers']} core{'s' if len(cores) // job['workers'] > 1 else ''}"
                    versus = f"{seconds / inprocess[len(cores)]:.3f}"
                    chunks = str(runs[0]["chunks"])
                    chunk_text = " / ".join(f"{1e3 * statistics.median(r[key] for r in runs):.1f}"
                                            for key in ("task", "computing", "writing")) + " ms"
                every = ", ".join(f"{r['seconds']:.2f}" for r in runs)
                load = f"{statistics.median(r['load'] for r in runs):.1f}"
                cpu = statistics.median(r["cpu"] for r in runs)
                cpu_text = f"{cpu:.2f} | {cpu / inprocess_cpu[len(cores)]:.3f}"
                rows.append(f"| {name} | {size}^3 | {label} | {len(cores)} | {seconds:.2f} "
                            f"({every}) | {points / seconds / 1e6:.1f} | "
                            f"{versus} | {cpu_text} | {load} | {chunks} | {chunk_text} | {mb(memory)} |")
                print(rows[-1], flush=True)
    note = (f"Written by `bench/dask_grid.py --model {args.model} --sizes {' '.join(map(str, args.sizes))} "
            f"--workers {' '.join(map(str, args.workers))} --cores {args.cores} --chunks {args.chunks} "
            f"{'' if args.threads is None else f'--threads {args.threads} '}--compressor {args.compressor} "
            f"--repeats {args.repeats}{'' if len(set(args.tables)) == 2 else ' --tables ' + args.tables[0]}`. Model: {args.model}. "
            f"Dask runs write a Zarr array of {args.chunks}^3 chunks ({args.compressor} codec) on a local cluster "
            f"of workers running {'two tasks at a time where a worker has two cores or more, else one' if args.threads is None else args.threads} "
            "(tasks at a time); the in-process run "
            "keeps the values in memory. 'vs in-process' is the "
            "run's median time over the in-process median at the same cores (above 1: slower). Each run is a "
            "fresh process pinned to its cores; times in brackets are every run, in the order taken. CPU seconds: "
            "the CPU time every process of the run used (a Dask run's client, scheduler and nannies, which share "
            "one process, and its workers), "
            "which a shared host's other work disturbs less than the elapsed time.")
    variant = "".join(f"_{key}{value}" for key, value, default in
                      (("chunks", args.chunks, 128), ("threads", args.threads, None), ("", args.compressor, "fast"))
                      if value != default) + ("" if len(set(args.tables)) == 2 else f"_{args.tables[0]}")
    write_results(f"dask_grid_{os.path.basename(args.model).split('.')[0]}_{'_'.join(map(str, args.sizes))}"
                  f"{variant}.md",
                  "A grid on Dask worker processes against the in-process call", note, rows)


if __name__ == "__main__":
    main()
