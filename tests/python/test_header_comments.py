"""Every file that the header comment of a C++ source file names exists.

A header comment is the run of `//` lines a file opens with. A name in it
("pipeline.h", "exec/expr/compare.h", "tests/python/test_differential.py")
is read the way an include is: beside the file itself, from the root of the
tree, or from a library's include root (cypher/src/exec/expr is reached as
exec/expr, tests/cpp/plan as plan).
"""
import os
import re

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SKIP_DIRS = {"node_modules", "__pycache__"}
NAME = re.compile(
    r"(?<![\w./-])([A-Za-z_][\w./-]*\.(?:h|cc|hpp|cpp|py|md|txt|sh|json|toml))(?![\w])")


def tree_files():
    for dirpath, dirnames, filenames in os.walk(ROOT):
        rel_dir = os.path.relpath(dirpath, ROOT)
        # Build trees, the git directory and other hidden or generated folders.
        dirnames[:] = [d for d in dirnames
                       if not d.startswith((".", "build")) and d not in SKIP_DIRS]
        for name in filenames:
            yield os.path.normpath(os.path.join(rel_dir, name))


def include_names(path):
    """The names under which `path` can be included or cited."""
    yield path
    yield re.sub(r"^[^/]+/src/", "", path)
    if path.startswith("tests/cpp/"):
        yield path[len("tests/cpp/"):]


def header_comment(path):
    lines = []
    with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
        for line in f:
            text = line.strip()
            if text.startswith("//"):
                lines.append(text[2:])
            elif text or lines:
                break
    return " ".join(lines)


def dangling_names():
    files = list(tree_files())
    known = {name for path in files for name in include_names(path)}
    out = []
    for path in files:
        if not path.endswith((".h", ".cc")):
            continue
        here = os.path.dirname(path)
        for match in NAME.finditer(header_comment(path)):
            name = match.group(1).rstrip(".")
            if name in known or os.path.normpath(os.path.join(here, name)) in known:
                continue
            out.append(f"{path}: {name}")
    return out


def test_header_comments_name_existing_files():
    assert dangling_names() == []


def test_a_missing_name_is_reported(tmp_path, monkeypatch):
    # The check itself: a header naming a file that is not there is caught,
    # one beside it or under an include root is not.
    (tmp_path / "core" / "src" / "graph").mkdir(parents=True)
    (tmp_path / "core" / "src" / "graph" / "nodes.h").write_text("// Nodes.\n")
    (tmp_path / "core" / "src" / "graph" / "edges.cc").write_text(
        "// Edges beside nodes.h, keyed as in graph/nodes.h; see gone.h and graph/gone.h.\n"
        "#include \"graph/nodes.h\"\n// not header: other.h\n")
    monkeypatch.setitem(globals(), "ROOT", str(tmp_path))
    assert dangling_names() == ["core/src/graph/edges.cc: gone.h",
                                "core/src/graph/edges.cc: graph/gone.h"]
