"""Loads the CSV files of generate.py into a quilfen database.

Nodes go in with add_nodes and relationships with add_edges, in batches, each
batch one transaction. Every node keeps its table id as the property "id";
relationships carry no properties.
"""
import csv
import json
import os

BATCH = 50_000

# table file, label, {column: converter}
NODE_TABLES = [
    ("persons.csv", "Person", {"id": int, "age": int, "isMarried": lambda s: s == "true"}),
    ("cities.csv", "City", {"id": int, "lat": float, "lng": float, "population": int}),
    ("states.csv", "State", {"id": int}),
    ("countries.csv", "Country", {"id": int}),
    ("interests.csv", "Interest", {"id": int}),
]

# table file, type, source label, target label
REL_TABLES = [
    ("follows.csv", "FOLLOWS", "Person", "Person"),
    ("lives_in.csv", "LIVES_IN", "Person", "City"),
    ("has_interest.csv", "HAS_INTEREST", "Person", "Interest"),
    ("city_in.csv", "CITY_IN", "City", "State"),
    ("state_in.csv", "STATE_IN", "State", "Country"),
]


def _batches(iterable, size):
    batch = []
    for item in iterable:
        batch.append(item)
        if len(batch) == size:
            yield batch
            batch = []
    if batch:
        yield batch


def load(db, csv_dir):
    """Loads every table; returns (node count, relationship count)."""
    ids = {}  # label -> list of quilfen ids, indexed by table id - 1
    nodes = 0
    for file, label, conv in NODE_TABLES:
        with open(os.path.join(csv_dir, file), newline="", encoding="utf-8") as f:
            reader = csv.DictReader(f)
            items = (
                (label, json.dumps({k: conv.get(k, str)(v) for k, v in row.items()}))
                for row in reader
            )
            out = []
            for batch in _batches(items, BATCH):
                out.extend(db.add_nodes(batch))
        ids[label] = out
        nodes += len(out)
    rels = 0
    for file, rel_type, src_label, dst_label in REL_TABLES:
        src_ids, dst_ids = ids[src_label], ids[dst_label]
        with open(os.path.join(csv_dir, file), newline="", encoding="utf-8") as f:
            reader = csv.reader(f)
            next(reader)
            items = (
                (src_ids[int(a) - 1], dst_ids[int(b) - 1], rel_type, "{}")
                for a, b in reader
            )
            for batch in _batches(items, BATCH * 2):
                rels += len(db.add_edges(batch))
    return nodes, rels
