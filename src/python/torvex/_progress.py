"""Progress bars on stderr for calls that take more than a few seconds."""

import contextlib
import sys

# Seconds a call runs before its bar appears: quick calls stay silent.
DELAY = 3.0


class _Lines:
    """A stream for tqdm that turns its redrawn line into whole lines, so a
    redirected stderr holds readable text and no carriage returns."""

    def __init__(self, stream):
        self.stream = stream

    def write(self, text):
        text = text.replace("\r", "").strip()
        if text:
            self.stream.write(text + "\n")

    def flush(self):
        self.stream.flush()


class _Silent:
    def update(self, n=1):
        pass


@contextlib.contextmanager
def progress_bar(label, total, enabled):
    """A tqdm bar counting `total` points, shown after DELAY seconds when
    `enabled`; on a stream that is not a terminal, a plain line now and then."""
    if not enabled:
        yield _Silent()
        return
    from tqdm import tqdm

    stream = sys.stderr
    terminal = hasattr(stream, "isatty") and stream.isatty()
    options = dict(total=total, desc=f"torvex {label}", unit=" points", unit_scale=True, delay=DELAY,
                   dynamic_ncols=terminal)
    if not terminal:
        options.update(file=_Lines(stream), mininterval=5.0, ncols=80, ascii=True)
    else:
        options.update(file=stream)
    bar = tqdm(**options)
    try:
        yield bar
    finally:
        bar.close()
