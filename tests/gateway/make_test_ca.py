#!/usr/bin/python3
"""Makes the test certificate authority and users' certificates:
make_test_ca.py OUTDIR [--user NAME ...] [--foreign-user NAME ...] (gatewaysim/ca.py)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gatewaysim.ca import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
