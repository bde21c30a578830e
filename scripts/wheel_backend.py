"""Builds the quilfen wheel for `pip install .` and `pip wheel .`.

A build backend of the standard-library kind: it needs nothing installed in
pip's isolated build environment (the machines here reach no package index),
builds the extension module with the project's own CMake build (the `build/`
tree that `make` uses, or QF_BUILD_DIR) and packs it into a wheel for
CPython's stable ABI. The C++ toolchain and the Debian packages come from
`scripts/bootstrap.sh`, as for `make`; run it first on a fresh machine. The
one piece the build tree itself holds, the header-only usearch release, is
fetched here as bootstrap.sh fetches it (scripts/fetch_usearch.sh).

A configure that fails leaves no cache behind, so that the next attempt
configures again and shows the same cause (instead of ninja's complaint
about a missing build.ninja).
"""
import base64
import hashlib
import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile

NAME = "quilfen"
# The module publishes "0.1.0-alpha.19"; this is the same version in the
# spelling wheel file names take.
VERSION = "0.1.0a19"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE_FILE = NAME + ".abi3.so"


def _build_dir():
    return os.path.join(ROOT, os.environ.get("QF_BUILD_DIR", "build"))


def _run(cmd):
    # The build's own output goes to stderr, so that pip shows it with -v
    # and the backend's answer on stdout stays clean.
    subprocess.run(cmd, cwd=ROOT, check=True, stdout=sys.stderr)


class BuildError(Exception):
    """A step of the build failed; the message says what to do."""


USEARCH_HEADER = os.path.join("_deps", "usearch-2.21.4", "package", "include", "usearch",
                              "index_dense.hpp")
FETCH_SCRIPT = os.path.join(ROOT, "scripts", "fetch_usearch.sh")


def _bootstrap_hint(build):
    return (f"run `bash scripts/bootstrap.sh {os.path.relpath(build, ROOT)}` in {ROOT} "
            "(it installs the Debian packages the build needs and fetches usearch), then retry")


def _ensure_usearch(build):
    if os.path.isfile(os.path.join(build, USEARCH_HEADER)):
        return
    fetched = subprocess.run(["bash", FETCH_SCRIPT, build], cwd=ROOT, stdout=sys.stderr,
                             stderr=subprocess.PIPE, text=True)
    sys.stderr.write(fetched.stderr)
    if fetched.returncode != 0 or not os.path.isfile(os.path.join(build, USEARCH_HEADER)):
        raise BuildError("the usearch headers are missing from the build tree and could not be "
                         f"fetched ({fetched.stderr.strip() or 'no reason given'}): "
                         + _bootstrap_hint(build))


def _configure(build):
    # A configured tree reconfigures itself when needed; build.ninja is the
    # mark of a configure that finished.
    if os.path.isfile(os.path.join(build, "build.ninja")):
        return
    try:
        _run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"])
    except (subprocess.CalledProcessError, OSError) as e:
        # Only a tree that never finished configuring gets here: what the
        # failed attempt wrote goes, the fetched sources stay.
        for cache in ("CMakeCache.txt", "CMakeFiles"):
            path = os.path.join(build, cache)
            if os.path.isdir(path):
                shutil.rmtree(path, ignore_errors=True)
            elif os.path.exists(path):
                os.remove(path)
        raise BuildError(f"configuring the build in {build} failed ({e}); CMake's message is "
                         "above. " + _bootstrap_hint(build)) from None


def _build_module():
    build = _build_dir()
    jobs = str(os.cpu_count() or 2)
    _ensure_usearch(build)
    _configure(build)
    _run(["cmake", "--build", build, "-j", jobs, "--target", "quilfen_py"])
    path = os.path.join(build, "python", MODULE_FILE)
    if not os.path.isfile(path):
        raise RuntimeError(f"the build made no {path}")
    return path


def _tag():
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    major, minor = sys.version_info[:2]
    return f"cp{major}{minor}-abi3-{platform}"


def _metadata():
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {NAME}\n"
        f"Version: {VERSION}\n"
        "Summary: An embedded property-graph database on LMDB with Cypher\n"
        "Requires-Python: >=3.11\n"
    )


def _wheel_info():
    return (
        "Wheel-Version: 1.0\n"
        "Generator: quilfen wheel_backend\n"
        "Root-Is-Purelib: false\n"
        f"Tag: {_tag()}\n"
    )


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}\n"


def _dist_info():
    return f"{NAME}-{VERSION}.dist-info"


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = os.path.join(metadata_directory, _dist_info())
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w") as f:
        f.write(_metadata())
    with open(os.path.join(info, "WHEEL"), "w") as f:
        f.write(_wheel_info())
    return _dist_info()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with open(_build_module(), "rb") as f:
        module = f.read()
    files = [
        (MODULE_FILE, module),
        (f"{_dist_info()}/METADATA", _metadata().encode()),
        (f"{_dist_info()}/WHEEL", _wheel_info().encode()),
    ]
    record_name = f"{_dist_info()}/RECORD"
    record = "".join(_record_line(n, d) for n, d in files) + f"{record_name},,\n"
    files.append((record_name, record.encode()))

    wheel_name = f"{NAME}-{VERSION}-{_tag()}.whl"
    os.makedirs(wheel_directory, exist_ok=True)
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w",
                         zipfile.ZIP_DEFLATED) as whl:
        for name, data in files:
            entry = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            entry.external_attr = (0o755 if name == MODULE_FILE else 0o644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            whl.writestr(entry, data)
    return wheel_name
