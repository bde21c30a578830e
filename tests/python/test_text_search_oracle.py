"""BM25 scores and top-k results of text_search against a brute force in
Python (k1 1.2, b 0.75, every operation rounded to float32) on a seeded
corpus of words the English stemmer leaves unchanged."""
import json
import math
import random
import struct

import pytest

F = lambda x: struct.unpack("f", struct.pack("f", x))[0]  # noqa: E731
K1, B = F(1.2), F(0.75)
VOCAB = ["hello", "brave", "world", "quick", "brown", "fox", "jump", "red", "blue", "green",
         "cat", "dog", "bird", "lone", "tree", "rock", "sand", "wind", "rain", "star"]


def idf(n, df):
    a = F(F(F(n) - F(df)) + 0.5)
    return F(math.log(F(1 + F(a / F(F(df) + 0.5)))))


def term_score(tf, dl, avgdl, w, qtf):
    r = F(F(dl) / avgdl) if avgdl > 0 else 1.0
    num = F(F(w * qtf) * F(F(tf) * F(K1 + 1)))
    den = F(F(tf) + F(K1 * F(F(1 - B) + F(B * r))))
    return F(num / den)


def brute_force(docs, query):
    """node -> score over every matching document."""
    qtf = {}
    for w in query.split():
        qtf[w] = qtf.get(w, 0) + 1
    n = len(docs)
    avgdl = F(F(sum(len(d) for d in docs.values())) / F(n))
    scores = {}
    for term, count in qtf.items():
        holders = {node: words.count(term) for node, words in docs.items() if term in words}
        if not holders:
            continue
        w = idf(n, len(holders))
        for node, tf in holders.items():
            scores[node] = F(scores.get(node, 0.0) + term_score(tf, len(docs[node]), avgdl, w, count))
    return scores


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_scores_and_top_k_equal_a_brute_force(db, seed):
    rng = random.Random(seed)
    db.create_text_index("Doc", "body")
    weights = [1 / (i + 1) for i in range(len(VOCAB))]
    bodies = [rng.choices(VOCAB, weights, k=rng.randint(1, 30)) for _ in range(300)]
    ids = db.add_nodes([("Doc", json.dumps({"body": " ".join(b)})) for b in bodies])
    docs = dict(zip(ids, bodies))
    for _ in range(40):
        query = " ".join(rng.choices(VOCAB, k=rng.randint(1, 3)))
        k = rng.choice([1, 2, 5, 10, 50, 400])
        expected = brute_force(docs, query)
        hits = json.loads(db.text_search(query, limit=k))
        assert len(hits) == min(k, len(expected)), query
        for h in hits:
            assert h["score"] == pytest.approx(expected[h["node"]], rel=1e-5), query
        best = sorted(expected.values(), reverse=True)[:k]
        assert [h["score"] for h in hits] == pytest.approx(best, rel=1e-5), query
        # Every node scoring clearly above the k-th best is returned.
        if len(best) == k:
            must = {n for n, s in expected.items() if s > best[-1] * (1 + 1e-5)}
            assert must <= {h["node"] for h in hits}, query


def test_repeated_query_word_doubles_its_contribution(db):
    db.create_text_index("Doc", "body")
    a = db.add_node("Doc", json.dumps({"body": "green cat"}))
    db.add_node("Doc", json.dumps({"body": "blue dog"}))
    db.add_node("Doc", json.dumps({"body": "red bird"}))
    once = json.loads(db.text_search("green"))[0]
    twice = json.loads(db.text_search("green green"))[0]
    assert once["node"] == twice["node"] == a
    assert twice["score"] == pytest.approx(2 * once["score"], rel=1e-6)
    # idf of a term in one of three documents of equal length.
    assert once["score"] == pytest.approx(math.log(1 + 2.5 / 1.5), rel=1e-6)
    # A term no document holds changes nothing.
    assert json.loads(db.text_search("green nothinghere"))[0]["score"] == once["score"]
