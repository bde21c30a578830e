"""Peers from the npm registry, installed once into the build tree.

install(root, package, version, prepare=None) puts package@version into
root/node_modules (unless that version is there already), runs prepare(pkg
dir) when given (for packages whose binaries need a step of their own), and
checks that node can load it. Returns (root, None), or (None, reason) when
node or npm is missing or a step fails, so that a benchmark can skip its
peer columns and still time quilfen.
"""
import json
import os
import shutil
import subprocess


def install(root, package, version, prepare=None):
    node, npm = shutil.which("node"), shutil.which("npm")
    if not node or not npm:
        return None, "node or npm not found"
    pkg = os.path.join(root, "node_modules", package)
    try:
        with open(os.path.join(pkg, "package.json")) as f:
            installed = json.load(f).get("version")
    except OSError:
        installed = None
    if installed != version:
        os.makedirs(root, exist_ok=True)
        with open(os.path.join(root, "package.json"), "w") as f:
            json.dump({"name": "quilfen-bench-peer", "private": True}, f)
        r = subprocess.run([npm, "install", "--no-audit", "--no-fund", "--no-save",
                            f"{package}@{version}"],
                           cwd=root, capture_output=True, text=True)
        if r.returncode != 0:
            return None, "npm install failed: " + r.stderr.strip()[-300:]
    if prepare is not None:
        prepare(node, pkg)
    r = subprocess.run([node, "-e", f"require({json.dumps(pkg)})"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return None, "peer module does not load: " + r.stderr.strip()[-300:]
    return root, None
