"""The `pip install .` backend on a build tree that has never been configured:
it fetches the usearch headers itself, and when it cannot, or when CMake's
configure fails, it says to run scripts/bootstrap.sh and leaves no half
configured tree behind, so that a retry fails (or succeeds) for the same
reason. None of these builds the module: the full build is test_install's."""
import importlib.util
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def backend():
    found = importlib.util.spec_from_file_location(
        "wheel_backend", os.path.join(ROOT, "scripts", "wheel_backend.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def offline_npm(tmp_path):
    """An environment in which npm cannot fetch anything, quickly."""
    return dict(os.environ, npm_config_offline="true", npm_config_cache=str(tmp_path / "npm"),
                npm_config_fetch_retries="0")


def test_pip_wheel_without_usearch_says_what_to_run_every_time(tmp_path):
    if subprocess.run([sys.executable, "-m", "pip", "--version"],
                      capture_output=True).returncode != 0:
        pytest.skip("no pip for this interpreter")
    build = tmp_path / "fresh-build"
    env = dict(offline_npm(tmp_path), QF_BUILD_DIR=str(build), PIP_NO_INDEX="1")
    env.pop("PYTHONPATH", None)
    for attempt in (1, 2):
        ran = subprocess.run(
            [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
             "--no-index", "-w", str(tmp_path / "wheels"), ROOT],
            env=env, cwd=tmp_path, capture_output=True, text=True, timeout=300)
        out = ran.stdout + ran.stderr
        assert ran.returncode != 0, out[-2000:]
        assert "scripts/bootstrap.sh" in out, (attempt, out[-2000:])
        assert "build.ninja" not in out, (attempt, out[-2000:])
        assert not (build / "CMakeCache.txt").exists()


def test_failed_configure_leaves_no_cache(backend, tmp_path, monkeypatch):
    # CMake stands in as a command that writes its cache and fails, as it
    # does when a dependency is missing: the hook must not leave the cache
    # that made the next attempt skip configuring. The fetched sources stay.
    build = tmp_path / "b"
    (build / "_deps").mkdir(parents=True)
    calls = []

    def failing_cmake(cmd):
        calls.append(cmd)
        (build / "CMakeFiles").mkdir(exist_ok=True)
        (build / "CMakeFiles" / "CMakeOutput.log").write_text("...")
        (build / "CMakeCache.txt").write_text("CMAKE_BUILD_TYPE:STRING=Release\n")
        raise subprocess.CalledProcessError(1, cmd)

    monkeypatch.setattr(backend, "_run", failing_cmake)
    for attempt in (1, 2):
        with pytest.raises(backend.BuildError) as e:
            backend._configure(str(build))
        assert "scripts/bootstrap.sh" in str(e.value)
        assert sorted(os.listdir(build)) == ["_deps"]
    assert len(calls) == 2
    # A tree whose configure finished is left to reconfigure itself.
    (build / "build.ninja").write_text("")
    backend._configure(str(build))
    assert len(calls) == 2


def test_missing_usearch_is_fetched(backend, tmp_path):
    build = tmp_path / "b"
    try:
        backend._ensure_usearch(str(build))
    except backend.BuildError as e:
        if "could not fetch" in str(e):
            pytest.skip(f"npm cannot fetch here: {e}")
        raise
    assert (build / backend.USEARCH_HEADER).is_file()
    # Present headers are not fetched again, even with npm unreachable.
    saved = dict(os.environ)
    os.environ.update(offline_npm(tmp_path))
    try:
        backend._ensure_usearch(str(build))
    finally:
        os.environ.clear()
        os.environ.update(saved)
