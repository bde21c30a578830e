"""Builds the quilfen wheel for `pip install .` and `pip wheel .`.

A build backend of the standard-library kind: it needs nothing installed in
pip's isolated build environment (the machines here reach no package index),
builds the extension module with the project's own CMake build (the `build/`
tree that `make` uses, or QF_BUILD_DIR) and packs it into a wheel for
CPython's stable ABI. The C++ toolchain and the Debian packages come from
`scripts/bootstrap.sh`, as for `make`; run it first on a fresh machine.
"""
import base64
import hashlib
import os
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


def _build_module():
    build = _build_dir()
    jobs = str(os.cpu_count() or 2)
    # A configured tree reconfigures itself when needed.
    if not os.path.isfile(os.path.join(build, "CMakeCache.txt")):
        _run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"])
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
