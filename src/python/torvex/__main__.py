import sys

from .cli import main

# Guarded: processes that multiprocessing spawns (Dask's workers) import this
# module again, and must not run the command line.
if __name__ == "__main__":
    sys.exit(main())
