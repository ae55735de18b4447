"""Benchmarks write their figures into bench/results/: one Markdown file per
benchmark with the machine, the commit, the date and the table."""
import datetime
import os
import platform
import subprocess

RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{cpu}, {len(os.sched_getaffinity(0))} cores available, load average {os.getloadavg()[0]:.1f}"


def commit():
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                              cwd=os.path.dirname(RESULTS), check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def write_results(filename, title, note, rows):
    """Writes bench/results/<filename>: the title, the run's setting, a note and the table rows."""
    os.makedirs(RESULTS, exist_ok=True)
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    with open(os.path.join(RESULTS, filename), "w") as out:
        out.write(f"# {title}\n\nMachine: {machine()}. Commit {commit()}, {stamp}.\n\n{note}\n\n")
        out.write("\n".join(rows) + "\n")
    print(f"wrote {os.path.join(RESULTS, filename)}")
