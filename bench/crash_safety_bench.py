"""Crash-safety trials: a writer killed with SIGKILL at random moments, the
database reopened and checked after every kill (tests/python/
test_crash_safety.py). QUILFEN_CRASH_TRIALS sets the number (200 here)."""
import os
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))
import test_crash_safety  # noqa: E402

trials = int(os.environ.get("QUILFEN_CRASH_TRIALS", "200"))
start = time.monotonic()
with tempfile.TemporaryDirectory() as d:
    batches = test_crash_safety.run_trials(pathlib.Path(d), trials)
print(f"crash safety: {trials} SIGKILL trials, {batches} committed batches checked, "
      f"all present and whole, invariants held ({time.monotonic() - start:.1f} s)")
