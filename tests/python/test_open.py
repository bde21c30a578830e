import gc
import os

import pytest

from quilfen import Quilfen

ALREADY_OPEN = ("storage: environment already open in this program; close it to be able "
                "to open it again with different options")


def test_create_and_reopen(tmp_path):
    path = tmp_path / "a" / "b" / "db"
    db = Quilfen(str(path))
    nid = db.add_node("P", '{"x": 1}')
    del db
    gc.collect()
    assert (path / "data.mdb").exists()
    db = Quilfen(str(path), None)
    assert db.get_node(nid) == '{"x":1}'


def test_already_open_any_spelling(tmp_path, monkeypatch):
    real = tmp_path / "db"
    db = Quilfen(str(real))
    link = tmp_path / "link"
    os.symlink(real, link)
    monkeypatch.chdir(tmp_path)
    spellings = [str(real), str(link), "db", "./db", str(tmp_path / "db" / ".." / "db"), "link"]
    for spelling in spellings:
        with pytest.raises(RuntimeError) as e:
            Quilfen(spelling)
        assert str(e.value) == ALREADY_OPEN
    del db
    gc.collect()
    Quilfen("link")  # free again once the first handle is gone


def test_stale_snapshot_file_removed(tmp_path):
    path = tmp_path / "db"
    path.mkdir()
    (path / "csr_snapshot.bin").write_bytes(b"old")
    Quilfen(str(path))
    assert not (path / "csr_snapshot.bin").exists()


def test_file_as_path(tmp_path):
    f = tmp_path / "file"
    f.write_text("x")
    with pytest.raises(RuntimeError, match="^io: "):
        Quilfen(str(f))


def test_nul_in_path(tmp_path):
    with pytest.raises(RuntimeError) as e:
        Quilfen(str(tmp_path) + "/a\0b")
    assert str(e.value) == "io: file name contained an unexpected NUL byte"


@pytest.mark.parametrize(
    "kwargs, exc",
    [({"map_size_gb": -1}, OverflowError), ({"map_size_gb": "1"}, TypeError),
     ({"map_size_gb": 2**64}, OverflowError), ({"map_size_gb": 1.0}, TypeError)],
)
def test_map_size_conversion(tmp_path, kwargs, exc):
    with pytest.raises(exc):
        Quilfen(str(tmp_path / "db"), **kwargs)
    assert not (tmp_path / "db").exists()


def test_map_size_too_large_for_bytes(tmp_path):
    with pytest.raises(ValueError, match="must fit in 64 bits"):
        Quilfen(str(tmp_path / "db"), 2**34)
    with pytest.raises(ValueError):
        Quilfen(str(tmp_path / "db"), 2**64 - 1)


def test_map_size_values(tmp_path):
    db = Quilfen(str(tmp_path / "a"), map_size_gb=2)
    db.add_node("A", "{}")
    db0 = Quilfen(str(tmp_path / "b"), 0)
    db0.add_node("A", "{}")


def test_bytes_path(tmp_path):
    with pytest.raises(TypeError):
        Quilfen(str(tmp_path / "db").encode())


def test_two_threads_open_same_directory(tmp_path):
    import threading

    path = str(tmp_path / "db")
    outcomes = []
    handles = []
    barrier = threading.Barrier(2)

    def opener():
        barrier.wait()
        try:
            handles.append(Quilfen(path))
            outcomes.append("ok")
        except RuntimeError as e:
            outcomes.append(str(e))

    threads = [threading.Thread(target=opener) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(outcomes) == sorted(["ok", ALREADY_OPEN])
