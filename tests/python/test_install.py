"""`pip install .` into a fresh virtual environment, then an import from
another directory: the way Python users install extension modules."""
import os
import subprocess
import sys

import pytest

import quilfen

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The module under test lives in <build>/python; the wheel reuses that build.
BUILD_DIR = os.path.dirname(os.path.dirname(os.path.abspath(quilfen.__file__)))


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitized module cannot load in a plain interpreter")
def test_pip_install_then_import_elsewhere(tmp_path):
    venv = tmp_path / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", str(venv)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"no venv with pip here: {made.stderr.strip()[:200]}")
    env = dict(os.environ, QF_BUILD_DIR=BUILD_DIR, PIP_NO_INDEX="1")
    env.pop("PYTHONPATH", None)
    pip = [str(venv / "bin" / "python"), "-m", "pip"]
    installed = subprocess.run(pip + ["install", "--no-index", ROOT], env=env, cwd=tmp_path,
                               capture_output=True, text=True, timeout=900)
    assert installed.returncode == 0, installed.stdout[-2000:] + installed.stderr[-2000:]

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    probe = ("import quilfen, json; db = quilfen.Quilfen('g'); "
             "db.query('CREATE (:P {n: 1})'); "
             "print(quilfen.__version__, json.loads(db.query('MATCH (p:P) RETURN p.n'))['records'])")
    ran = subprocess.run([str(venv / "bin" / "python"), "-c", probe], env=env, cwd=elsewhere,
                         capture_output=True, text=True, timeout=60)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.split(None, 1) == [quilfen.__version__, "[{'values': [1]}]\n"]
    assert "site-packages" in subprocess.run(
        [str(venv / "bin" / "python"), "-c", "import quilfen; print(quilfen.__file__)"],
        env=env, cwd=elsewhere, capture_output=True, text=True).stdout
