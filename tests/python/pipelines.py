"""Runs a Python script in a fresh interpreter on a chosen read pipeline.

QUILFEN_ROW_PIPELINE_ONLY is read once per thread, so a test that compares
the pipelines runs each side in a process of its own."""
import os
import subprocess
import sys


def run_script(script, args, row_only, timeout):
    """The script's standard output; the row pipeline alone when `row_only`,
    else the pipelines the engine chooses. A failed run fails the test."""
    env = dict(os.environ)
    env.pop("QUILFEN_ROW_PIPELINE_ONLY", None)
    if row_only:
        env["QUILFEN_ROW_PIPELINE_ONLY"] = "1"
    done = subprocess.run([sys.executable, "-c", script, *args],
                          env=env, capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout
