"""Runs the query case files under tests/cases/.

Each *.test file runs against a fresh, empty database in a temporary
directory. A file is a sequence of records separated by blank lines; lines
starting with '#' outside a record are comments.

    statement ok          run the text, expect success
    query                 run the text, compare the exact result JSON
    query rowsort         same, comparing records as a multiset
    error                 run the text, compare the exact RuntimeError text
    explain               compare the exact explain() text, line by line
    reset                 start a fresh database

The Cypher text follows the header (one or more lines); for query, error and
explain a line '----' separates it from the expected output. A line
'params <JSON object>' right before a header passes parameters to that
record. A failing case names its file and line. One file runs alone with

    PYTHONPATH=build/python python3 -m pytest tests/python/test_cases.py -k <file-stem>
"""
import gc
import json
from collections import Counter
from dataclasses import dataclass
from pathlib import Path

import pytest

import quilfen

CASES_DIR = Path(__file__).resolve().parent.parent / "cases"
HEADERS = ("statement ok", "query", "query rowsort", "error", "explain", "reset")
WITH_EXPECTED = ("query", "query rowsort", "error", "explain")


@dataclass
class Record:
    line: int  # of the header, 1-based
    kind: str
    params: str | None
    text: str
    expected: str | None


class CaseFileError(Exception):
    pass


def parse_case_file(path):
    """The records of a case file, in order."""
    lines = path.read_text(encoding="utf-8").split("\n")
    records = []
    params = None
    params_line = 0
    i = 0
    while i < len(lines):
        line = lines[i].rstrip("\r")
        if line.strip() == "" or line.startswith("#"):
            i += 1
            continue
        if line.startswith("params "):
            params, params_line = line[len("params "):], i + 1
            i += 1
            continue
        header = line.strip()
        if header not in HEADERS:
            raise CaseFileError(f"{path.name}:{i + 1}: unknown record header {line!r}")
        if params is not None and params_line != i:
            raise CaseFileError(f"{path.name}:{params_line}: params must come right before a header")
        start = i + 1
        i += 1
        body = []
        while i < len(lines) and lines[i].rstrip("\r").strip() != "":
            body.append(lines[i].rstrip("\r"))
            i += 1
        if header == "reset":
            if body:
                raise CaseFileError(f"{path.name}:{start}: reset takes no text")
            records.append(Record(start, header, None, "", None))
            params = None
            continue
        expected = None
        if header in WITH_EXPECTED:
            if "----" not in body:
                raise CaseFileError(f"{path.name}:{start}: {header} needs a '----' line")
            cut = body.index("----")
            body, expected = body[:cut], "\n".join(body[cut + 1:])
        elif "----" in body:
            raise CaseFileError(f"{path.name}:{start}: {header} takes no expected output")
        if not body:
            raise CaseFileError(f"{path.name}:{start}: {header} without a query text")
        records.append(Record(start, header, params, "\n".join(body), expected))
        params = None
    if params is not None:
        raise CaseFileError(f"{path.name}:{params_line}: params without a record")
    return records


def rowsort_key(result_text):
    doc = json.loads(result_text)
    records = Counter(json.dumps(r, sort_keys=True) for r in doc.get("records", []))
    return doc.get("columns"), records, doc.get("statement_count")


class Runner:
    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.generation = 0
        self.db = None
        self.reset()

    def reset(self):
        self.close()
        self.generation += 1
        self.db = quilfen.Quilfen(str(self.tmp_path / f"db{self.generation}"))

    def close(self):
        self.db = None
        gc.collect()

    def run(self, record):
        """None when the record holds, else what went wrong."""
        if record.kind == "reset":
            self.reset()
            return None
        if record.kind == "explain":
            return self.check_text(self.call(self.db.explain, record.text), record.expected + "\n")
        outcome = self.call(self.db.query, record.text, record.params)
        if record.kind == "error":
            if outcome[0] == "ok":
                return f"expected an error, got the result {outcome[1]}"
            if outcome[0] != "RuntimeError":
                return f"expected a RuntimeError, got {outcome[0]}: {outcome[1]}"
            return self.check_text(("ok", outcome[1]), record.expected)
        if outcome[0] != "ok":
            return f"failed with {outcome[0]}: {outcome[1]}"
        if record.kind == "statement ok":
            return None
        if record.kind == "query":
            return self.check_text(outcome, record.expected)
        try:
            same = rowsort_key(outcome[1]) == rowsort_key(record.expected)
        except json.JSONDecodeError as e:
            return f"expected output is not JSON: {e}"
        return None if same else f"expected (any row order)\n  {record.expected}\ngot\n  {outcome[1]}"

    @staticmethod
    def call(method, *args):
        try:
            return ("ok", method(*args))
        except Exception as e:  # noqa: BLE001 - the type is part of what is checked
            return (type(e).__name__, str(e))

    @staticmethod
    def check_text(outcome, expected):
        if outcome[0] != "ok":
            return f"failed with {outcome[0]}: {outcome[1]}"
        if outcome[1] == expected:
            return None
        return f"expected\n  {expected!r}\ngot\n  {outcome[1]!r}"


def case_files():
    return sorted(CASES_DIR.glob("*.test"))


@pytest.mark.parametrize("path", case_files(), ids=lambda p: p.stem)
def test_case_file(path, tmp_path):
    records = parse_case_file(path)
    runner = Runner(tmp_path)
    failures = []
    try:
        for record in records:
            problem = runner.run(record)
            if problem is not None:
                failures.append(f"{path.name}:{record.line}: {record.kind}\n{record.text}\n{problem}")
    finally:
        runner.close()
    if failures:
        pytest.fail("\n\n".join(failures), pytrace=False)


def test_case_file_format(tmp_path):
    """The reader's own rules: headers, params, the separator, blank lines."""
    good = tmp_path / "good.test"
    good.write_text(
        "# comment\n"
        "statement ok\nCREATE (a)\n\n"
        'params {"x": 1}\n'
        "query\nRETURN $x\nAS y\n----\n{}\n\n"
        "reset\n\n"
        "error\nRETURN\n----\nline one\nline two\n"
    )
    records = parse_case_file(good)
    assert [(r.line, r.kind) for r in records] == [
        (2, "statement ok"), (6, "query"), (12, "reset"), (14, "error")]
    assert records[1].params == '{"x": 1}'
    assert records[1].text == "RETURN $x\nAS y"
    assert records[3].expected == "line one\nline two"

    for bad, where in [
        ("select 1\n", "bad.test:1"),
        ("query\nRETURN 1\n", "bad.test:1"),
        ("statement ok\nCREATE ()\n----\nx\n", "bad.test:1"),
        ('params {}\n\nquery\nRETURN 1\n----\n{}\n', "bad.test:1"),
        ("reset\nCREATE ()\n", "bad.test:1"),
    ]:
        path = tmp_path / "bad.test"
        path.write_text(bad)
        with pytest.raises(CaseFileError, match=where):
            parse_case_file(path)
