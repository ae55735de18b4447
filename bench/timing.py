"""Interleaved timing shared by the Python benchmarks."""
import time


def interleaved(runs, repeats, pause=0.0):
    """Each callable `repeats` times, alternating; the seconds of each and its last result.

    `pause` seconds pass before every timed call, so that worker threads the
    previous call left spinning (libigl's and ours both keep theirs awake for
    a while) have gone idle and do not take the cores from the next one.
    """
    seconds = [[] for _ in runs]
    results = [None] * len(runs)
    for _ in range(repeats):
        for k, run in enumerate(runs):
            if pause > 0:
                time.sleep(pause)
            start = time.perf_counter()
            results[k] = run()
            seconds[k].append(time.perf_counter() - start)
    return seconds, results
