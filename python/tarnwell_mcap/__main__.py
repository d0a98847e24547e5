"""`python -m tarnwell_mcap`: the tarnwell command line."""

import sys

from tarnwell_mcap.cli import main

if __name__ == "__main__":
    sys.exit(main(prog="python -m tarnwell_mcap"))
