"""Small helpers over `query` shared by the test modules."""
import json

import pytest


def q(db, text, params=None):
    """The decoded result of a query, with optional parameters."""
    return json.loads(db.query(text, json.dumps(params)) if params is not None else db.query(text))


def rows(db, text):
    """The value lists of a query's records."""
    return [r["values"] for r in q(db, text)["records"]]


def error_of(db, text):
    """The text of the RuntimeError a query raises."""
    with pytest.raises(RuntimeError) as e:
        db.query(text)
    return str(e.value)
