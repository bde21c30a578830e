"""Every Python block of README.md runs, and prints what its `# ->` lines say."""
import os
import re
import subprocess
import sys

import pytest

import quilfen

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def python_blocks():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    return re.findall(r"```python\n(.*?)```", text, re.S)


@pytest.mark.parametrize("block", python_blocks(), ids=lambda b: b.split("\n", 1)[0][:40])
def test_readme_block(block, tmp_path):
    expected = [m.group(1) for m in re.finditer(r"^# -> ?(.*)$", block, re.M)]
    module_dir = os.path.dirname(os.path.abspath(quilfen.__file__))
    env = dict(os.environ, PYTHONPATH=module_dir)
    ran = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    # A reader who runs a block finds nothing written into the folder they
    # ran it in: databases and files go under temporary folders.
    assert os.listdir(tmp_path) == []
    if expected:
        assert ran.stdout.split("\n")[:len(expected)] == expected
        assert ran.stdout.split("\n")[len(expected):] in ([], [""])
