#!/usr/bin/python3
"""The tests' cloud: the stand-in kept in tools/nuvem (see its docstring),
run from here so the tests keep one path for it."""

import os
import runpy

runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "nuvem", "nuvem.py"),
               run_name="__main__")
