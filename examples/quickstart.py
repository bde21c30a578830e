"""Build a small graph with the direct methods and print it.

Run with the built module on PYTHONPATH (``make demo`` does this).
"""
import json
import tempfile

import quilfen


def main():
    with tempfile.TemporaryDirectory() as tmp:
        db = quilfen.Quilfen(f"{tmp}/people")
        ada, bob, cyd = db.add_nodes([
            ("Person", json.dumps({"name": "Ada", "born": 1815})),
            (["Person", "Engineer"], json.dumps({"name": "Bob", "born": 1990})),
            ("Person", json.dumps({"name": "Cyd"})),
        ])
        acme = db.add_node("Company", json.dumps({"name": "Acme"}))
        edges = db.add_edges([
            (ada, bob, "KNOWS", json.dumps({"since": 2020})),
            (bob, cyd, "KNOWS", "{}"),
        ])
        edges.append(db.add_edge(bob, acme, "WORKS_AT", json.dumps({"role": "dev"})))
        db.update_node(cyd, json.dumps({"name": "Cyd", "born": 2001}))
        db.add_label(cyd, "Student")

        print(f"quilfen {quilfen.__version__}")
        print("nodes:")
        for n in (ada, bob, cyd, acme):
            print(f"  {n}: {db.node_labels(n)} {db.get_node(n)}")
        print("edges:")
        for e in edges:
            print(f"  {e}: {db.get_edge(e)}")

        db.backup(f"{tmp}/people.backup")
        quilfen.Quilfen.restore(f"{tmp}/people.backup", f"{tmp}/copy")
        del db
        copy = quilfen.Quilfen(f"{tmp}/copy")
        print(f"restored copy, node {bob}: {copy.get_node(bob)}")


if __name__ == "__main__":
    main()
