import gc

import pytest

import quilfen


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "db")


@pytest.fixture
def db(db_path):
    handle = quilfen.Quilfen(db_path)
    yield handle
    del handle
    gc.collect()
