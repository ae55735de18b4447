"""Interleaved timing shared by the Python benchmarks."""
import itertools
import time


def interleaved(runs, repeats, pause=0.0):
    """Each callable `repeats` times, interleaved; the seconds of each and its last result.

    Each repeat runs the callables in the next of their orders (every
    permutation in turn for up to four callables, else rotations forward and
    backward), so that each one follows each of the others as often: on a
    shared virtual machine a call's time depends on what ran just before it
    (compute of 10^4 queries on the bunny of 10^6 triangles took 9.8 to
    11.8 ms right after a longer call of its own, 11.5 to 13.8 ms after one
    like itself and 12 to 16 ms after libigl's, with 20 to 100 ms of sleep
    in between), which a fixed order would charge to one of them. With three
    callables, a multiple of six repeats gives each order as often.

    `pause` seconds pass before every timed call, so that worker threads the
    previous call left spinning (the CPU device keeps its host threads awake
    for a while) have gone idle and do not take the cores from the next one.
    """
    count = len(runs)
    if count <= 4:
        orders = list(itertools.permutations(range(count)))
    else:
        forward = [[(start + k) % count for k in range(count)] for start in range(count)]
        orders = forward + [order[::-1] for order in forward]
    seconds = [[] for _ in runs]
    results = [None] * count
    for repeat in range(repeats):
        for k in orders[repeat % len(orders)]:
            if pause > 0:
                time.sleep(pause)
            start = time.perf_counter()
            results[k] = runs[k]()
            seconds[k].append(time.perf_counter() - start)
    return seconds, results
