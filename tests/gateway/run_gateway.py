#!/usr/bin/python3
"""Starts the gateway simulator: run_gateway.py --config FILE."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gatewaysim.__main__ import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
