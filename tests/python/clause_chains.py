"""Random clause chains and a brute-force evaluator of them, for
test_clause_chains_oracle.py.

A chain is a list of clauses (MATCH, OPTIONAL MATCH, WITH, UNWIND and at
most one writing clause: CREATE, MERGE, SET, REMOVE or DELETE) ending in a
RETURN or in its SET, REMOVE or DELETE (whose rows nothing then reads), or
a UNION of two reading chains. The generator keeps the names in scope with
their kinds, so later clauses share names with earlier ones, WITH drops
some of them, and a dropped name may come back as a fresh variable. The
evaluator runs the same tree over a copy of the graph in Python with the
rules of the query language:

- a name bound by an earlier clause is the same variable in a later
  pattern, and one that holds null matches nothing;
- OPTIONAL MATCH keeps a row with its new names null when nothing matches
  (its WHERE is part of what must match);
- one MATCH binds each relationship at most once across its parts;
- comparisons with null are null and WHERE keeps only true;
- DISTINCT, UNION and grouping key an entity by its identity, and an
  entity passed on through an expression (head([n]), coalesce(null, n),
  UNWIND [n, m], ...) is that same entity in every later clause;
- WITH [DISTINCT] * carries the names in scope, never the anonymous
  elements of earlier patterns;
- a writing clause takes all its input rows before the next clause reads,
  creating or merging from a name that holds null is an error, and a
  deleted entity may still be passed on and read (its labels and
  properties as they were) but is matched by no later pattern.

Answers are compared as multisets of rows. An ORDER BY that a SKIP or
LIMIT cuts is made total by the generator when the evaluator finds that the
cut falls between tied rows that differ. Entities are returned as ids,
property values or whole (a whole node or relationship is its property
map); the ids of entities a chain creates are never returned, since the
order of their creation is the engine's choice.
"""
import json
import random

NODE_NAMES = ["a", "b", "c", "d", "e"]
REL_NAMES = ["r", "s", "t"]
VAL_NAMES = ["x", "y", "z"]
ALIASES = ["p", "q"]
LABELS = ["A", "B"]
TYPES = ["T", "U"]


class ChainError(Exception):
    """The statement must fail."""


# ---------------------------------------------------------------- the graph

def random_graph(rng, n=6, m=16):
    """Nodes (labels, props) and relationships (src, dst, type, props):
    one or two labels or none, integer, string and missing properties,
    self-loops and parallel relationships."""
    nodes = []
    for _ in range(n):
        labels = rng.choice([[], ["A"], ["A"], ["B"], ["B"], ["A", "B"]])
        props = {}
        if rng.random() < 0.8:
            props["k"] = rng.randint(0, 2)
        if rng.random() < 0.5:
            props["s"] = rng.choice(["x", "y"])
        nodes.append((labels, props))
    rels = []
    while len(rels) < m:
        a = rng.randrange(n)
        b = a if rng.random() < 0.15 else rng.randrange(n)
        props = {"w": rng.randint(1, 2)} if rng.random() < 0.7 else {}
        if rng.random() < 0.5:
            props["v"] = rng.randint(1, 2)
        rels.append((a, b, rng.choice(TYPES), props))
        if rng.random() < 0.2 and len(rels) < m:  # a parallel relationship
            rels.append((a, b, rng.choice(TYPES), dict(props)))
    return nodes, rels


def lit(v):
    if v is None:
        return "null"
    if isinstance(v, str):
        return "'" + v + "'"
    return str(v)


def props_text(props):
    return "{" + ", ".join(f"{k}: {lit(v)}" for k, v in props.items()) + "}"


def create_text(nodes, rels):
    """One CREATE statement that builds the graph: its nodes get the ids
    0.. and its relationships 0.. in list order."""
    parts = [f"(n{i}{''.join(':' + l for l in labels)} {props_text(props)})"
             for i, (labels, props) in enumerate(nodes)]
    parts += [f"(n{a})-[:{t} {props_text(props)}]->(n{b})" for a, b, t, props in rels]
    return "CREATE " + ", ".join(parts)


class Graph:
    """The evaluator's graph: live entities by id, and the labels and
    properties of the ones the chain deleted, as they were."""

    def __init__(self, nodes, rels):
        self.nodes = {i: (set(labels), dict(props)) for i, (labels, props) in enumerate(nodes)}
        self.rels = {i: (a, b, t, dict(props)) for i, (a, b, t, props) in enumerate(rels)}
        self.first_new_node, self.first_new_rel = len(nodes), len(rels)
        self.next_node, self.next_rel = len(nodes), len(rels)
        self.gone = {}
        self.gone_types = {}
        self._incident = None

    def incident(self, node):
        """(id, src, dst) of the relationships at node, by id."""
        if self._incident is None:
            self._incident = {}
            for i, (a, b, _, _) in sorted(self.rels.items()):
                self._incident.setdefault(a, []).append((i, a, b))
                if b != a:
                    self._incident.setdefault(b, []).append((i, a, b))
        return self._incident.get(node, [])

    def add_rel(self, src, dst, t, props):
        i = self.next_rel
        self.next_rel += 1
        self.rels[i] = (src, dst, t, props)
        self._incident = None
        return i

    def drop_rel(self, i):
        self.gone_types[i] = self.rels[i][2]
        self.gone[("r", i)] = (None, self.rels.pop(i)[3])
        self._incident = None

    def rel_type(self, ent):
        i = ent[1]
        return self.rels[i][2] if i in self.rels else self.gone_types[i]

    def props(self, ent):
        kind, i = ent
        if ent in self.gone:
            return self.gone[ent][1]
        return self.nodes[i][1] if kind == "n" else self.rels[i][3]

    def labels(self, ent):
        if ent in self.gone:
            return self.gone[ent][0]
        return self.nodes[ent[1]][0]

    def state(self):
        """Nodes and relationships as sorted JSON texts, new ids as "new"."""
        def nid(i):
            return "new" if i >= self.first_new_node else i

        def rid(i):
            return "new" if i >= self.first_new_rel else i

        nodes = sorted(json.dumps([nid(i), sorted(lab), props], sort_keys=True)
                       for i, (lab, props) in self.nodes.items())
        rels = sorted(json.dumps([rid(i), nid(a), nid(b), t, props], sort_keys=True)
                      for i, (a, b, t, props) in self.rels.items())
        return [nodes, rels]


STATE_QUERIES = ["MATCH (n) RETURN id(n), labels(n), properties(n)",
                 "MATCH (a)-[r]->(b) RETURN id(r), id(a), id(b), type(r), properties(r)"]


def engine_state(answers, n_nodes, n_rels):
    """The engine's answers to STATE_QUERIES in the form of Graph.state."""
    if isinstance(answers[0], dict) or isinstance(answers[1], dict):
        return answers

    def nid(i):
        return "new" if i >= n_nodes else i

    nodes = sorted(json.dumps([nid(i), sorted(lab), props], sort_keys=True)
                   for i, lab, props in answers[0])
    rels = sorted(json.dumps(["new" if i >= n_rels else i, nid(a), nid(b), t, props],
                             sort_keys=True) for i, a, b, t, props in answers[1])
    return [nodes, rels]


# ---------------------------------------------------------------- expressions
# ("lit", v) ("var", name) ("prop", name, key) ("id", name) ("label", name, L)
# ("cmp", op, l, r) ("and", l, r) ("or", l, r) ("not", e) ("isnull", e)
# ("notnull", e) ("add", l, r) ("list", [e]) ("range", lo, hi)
# ("same", form, name) -- the entity or value of name, made by an expression
# ("deg0", name, dir, type): size([(name)-[:type]->(zz) | zz]) = 0
# ("type", name) ("labels", name) ("degree", name, type or None, dir, label
# or None) -- size() of a pattern comprehension of one hop from the node
# ("count", e or None) ("agg", fn, distinct, e) -- aggregates, in
# projections only; fn is "count", "sum" or "size_collect"

# The forms of ("same", form, name): each gives back what name holds.
SAME_FORMS = {"head": "head([{}])", "last": "last([{}])", "coalesce": "coalesce(null, {})",
              "index": "[{}][0]", "case": "CASE WHEN true THEN {} END"}


def text(e):
    op = e[0]
    if op == "lit":
        return lit(e[1])
    if op == "var":
        return e[1]
    if op == "prop":
        return f"{e[1]}.{e[2]}"
    if op == "id":
        return f"id({e[1]})"
    if op == "label":
        return f"{e[1]}:{e[2]}"
    if op == "cmp":
        return f"{text(e[2])} {e[1]} {text(e[3])}"
    if op in ("and", "or"):
        return f"({text(e[1])} {op.upper()} {text(e[2])})"
    if op == "not":
        return f"NOT ({text(e[1])})"
    if op == "isnull":
        return f"{text(e[1])} IS NULL"
    if op == "notnull":
        return f"{text(e[1])} IS NOT NULL"
    if op == "add":
        return f"{text(e[1])} + {text(e[2])}"
    if op == "list":
        return "[" + ", ".join(text(x) for x in e[1]) + "]"
    if op == "range":
        return f"range({e[1]}, {e[2]})"
    if op == "same":
        return SAME_FORMS[e[1]].format(e[2])
    if op == "deg0":
        t = f"[:{e[3]}]" if e[3] else ""
        hop = {">": f"-{t}->", "<": f"<-{t}-", "-": f"-{t}-"}[e[2]]
        return f"size([({e[1]}){hop}(zz) | zz]) = 0"
    if op == "type":
        return f"type({e[1]})"
    if op == "labels":
        return f"labels({e[1]})"
    if op == "degree":
        _, n, t, d, label = e
        rel = f"[:{t}]" if t else "[]"
        end = "pcx:" + label if label else "pcx"
        arrows = {">": ("-", "->"), "<": ("<-", "-"), "-": ("-", "-")}[d]
        return f"size([({n}){arrows[0]}{rel}{arrows[1]}({end}) | pcx])"
    if op == "count":
        return "count(*)" if e[1] is None else f"count({text(e[1])})"
    if op == "agg":
        _, fn, distinct, arg = e
        inner = ("DISTINCT " if distinct else "") + text(arg)
        return f"size(collect({inner}))" if fn == "size_collect" else f"{fn}({inner})"
    raise AssertionError(e)


def is_aggregate(e):
    return e[0] in ("count", "agg")


def aggregate(e, members, g):
    """The value of an aggregate over a group's rows."""
    if e[0] == "count":
        return sum(1 for m in members if e[1] is None or ev(e[1], m, g) is not None)
    _, fn, distinct, arg = e
    values = [ev(arg, m, g) for m in members]
    values = [v for v in values if v is not None]
    if distinct:
        seen, kept = set(), []
        for v in values:
            k = json.dumps(v) if isinstance(v, list) else v
            if k not in seen:
                seen.add(k)
                kept.append(v)
        values = kept
    if fn == "sum":
        return sum(v for v in values if isinstance(v, int) and not isinstance(v, bool))
    return len(values)


def is_entity(v):
    return isinstance(v, tuple)


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def values_equal(a, b):
    if a is None or b is None:
        return None
    if is_entity(a) or is_entity(b):
        return a == b
    if is_number(a) != is_number(b):
        return False
    return a == b


def compare(op, a, b):
    if a is None or b is None:
        return None
    if op == "=":
        return values_equal(a, b)
    if op == "<>":
        return not values_equal(a, b)
    if is_entity(a) or is_entity(b) or is_number(a) != is_number(b):
        return None
    return {"<": a < b, ">": a > b, "<=": a <= b, ">=": a >= b}[op]


def ev(e, row, g):
    op = e[0]
    if op == "lit":
        return e[1]
    if op == "var":
        return row[e[1]]
    if op == "same":
        return row[e[2]]
    if op in ("prop", "id", "label"):
        v = row[e[1]]
        if v is None:
            return None
        if op == "id":
            return v[1]
        if op == "label":
            return e[2] in g.labels(v)
        return g.props(v).get(e[2])
    if op == "cmp":
        return compare(e[1], ev(e[2], row, g), ev(e[3], row, g))
    if op == "and":
        a, b = ev(e[1], row, g), ev(e[2], row, g)
        if a is False or b is False:
            return False
        return None if a is None or b is None else True
    if op == "or":
        a, b = ev(e[1], row, g), ev(e[2], row, g)
        if a is True or b is True:
            return True
        return None if a is None or b is None else False
    if op == "not":
        a = ev(e[1], row, g)
        return None if a is None else not a
    if op == "isnull":
        return ev(e[1], row, g) is None
    if op == "notnull":
        return ev(e[1], row, g) is not None
    if op == "add":
        a, b = ev(e[1], row, g), ev(e[2], row, g)
        return None if a is None or b is None else a + b
    if op == "list":
        return [ev(x, row, g) for x in e[1]]
    if op == "range":
        return list(range(e[1], e[2] + 1))
    if op == "deg0":
        node = row[e[1]][1]
        return not any((e[3] is None or g.rels[i][2] == e[3]) and
                       (e[2] == "-" or (a == node if e[2] == ">" else b == node))
                       for i, a, b in g.incident(node))
    if op in ("type", "labels", "degree"):
        v = row[e[1]]
        if v is None:
            # a comprehension from null matches nothing: its list is empty
            return 0 if op == "degree" else None
        if op == "type":
            return g.rel_type(v)
        if op == "labels":
            return sorted(g.labels(v))
        _, _, t, d, label = e
        if v[1] not in g.nodes:
            return 0
        return sum(1 for rid, other in steps_from(v[1], {"dir": d}, g)
                   if (t is None or g.rels[rid][2] == t)
                   and (label is None or label in g.nodes[other][0]))
    raise AssertionError(e)


def order_key(v):
    """The sort order of values: strings, then numbers, then null (the
    values a chain sorts are never maps, lists or booleans)."""
    if v is None:
        return (5, 0)
    if isinstance(v, str):
        return (2, v.encode())
    return (4, v)


def output(v, g):
    """A value as the engine returns it: an entity is its property map."""
    return dict(g.props(v)) if is_entity(v) else v


# ---------------------------------------------------------------- patterns
# A node: {"var", "label", "props"}; a relationship: {"var", "type", "dir",
# "props"}; a part: (node, [(rel, node), ...]).

def node_text(n):
    s = n["var"] or ""
    if n["label"]:
        s += ":" + n["label"]
    if n["props"]:
        s += (" " if s else "") + "{" + ", ".join(f"{k}: {text(v)}" for k, v in n["props"].items()) + "}"
    return f"({s})"


def rel_text(r):
    s = r["var"] or ""
    if r["type"]:
        s += ":" + r["type"]
    if r["props"]:
        s += " {" + ", ".join(f"{k}: {text(v)}" for k, v in r["props"].items()) + "}"
    inner = f"[{s}]"
    return {">": f"-{inner}->", "<": f"<-{inner}-", "-": f"-{inner}-"}[r["dir"]]


def parts_text(parts):
    return ", ".join(node_text(first) + "".join(rel_text(r) + node_text(n) for r, n in hops)
                     for first, hops in parts)


def pattern_names(parts):
    names = []
    for first, hops in parts:
        for x in [first] + [y for hop in hops for y in hop]:
            if x["var"] and x["var"] not in names:
                names.append(x["var"])
    return names


def props_match(pat, props, row, g):
    return all(values_equal(props.get(k), ev(e, row, g)) is True
               for k, e in pat["props"].items())


def bind(b, var, ent):
    """b with var bound to ent, or None when var holds something else."""
    if var is None:
        return b
    if var in b:
        return b if b[var] == ent else None
    out = dict(b)
    out[var] = ent
    return out


def node_fits(pat, i, b, row, g):
    labels, props = g.nodes[i]
    if pat["label"] and pat["label"] not in labels:
        return None
    if not props_match(pat, props, row, g):
        return None
    return bind(b, pat["var"], ("n", i))


def steps_from(at, r, g):
    """(relationship id, other end) of every way to leave `at` along r."""
    for i, a, b in g.incident(at):
        if r["dir"] in (">", "-") and a == at:
            yield i, b
        if (r["dir"] == "<" or (r["dir"] == "-" and a != b)) and b == at:
            yield i, a


def match_parts(parts, row, g):
    """Every binding of the parts extending row (relationships unique)."""
    out = []

    def walk_part(k, b, used):
        if k == len(parts):
            out.append(b)
            return
        first, hops = parts[k]
        var = first["var"]
        if var in b:
            if b[var] is None or b[var][1] not in g.nodes:
                return
            starts = [b[var][1]]
        else:
            starts = sorted(g.nodes)
        for s in starts:
            b2 = node_fits(first, s, b, row, g)
            if b2 is not None:
                walk_hops(k, hops, 0, s, b2, used)

    def walk_hops(k, hops, j, at, b, used):
        if j == len(hops):
            walk_part(k + 1, b, used)
            return
        r, n = hops[j]
        for rid, other in steps_from(at, r, g):
            a, bb, t, props = g.rels[rid]
            if rid in used or (r["type"] and t != r["type"]) or not props_match(r, props, row, g):
                continue
            b2 = bind(b, r["var"], ("r", rid))
            if b2 is None:
                continue
            b3 = node_fits(n, other, b2, row, g)
            if b3 is not None:
                walk_hops(k, hops, j + 1, other, b3, used | {rid})

    walk_part(0, dict(row), frozenset())
    return out


# ---------------------------------------------------------------- clauses
# ("match", optional, parts, where or None)
# ("unwind", list expr, name)
# ("with", items, distinct, where, order, skip, limit, kinds, star) -- items
#      [(expr, alias)], order [(expr, ascending)], kinds: the kind of each
#      name after it; where is applied after SKIP/LIMIT when either is
#      present (written after them), else right after the items; star: the
#      items are every name in scope, written *
# ("create", parts) ("merge", parts) ("set", [item]) ("delete", [name], detach)
# ("remove", [item])
#      set item: ("prop", name, key, expr) or ("label", name, L)
#      remove item: ("prop", name, key) or ("label", name, L)
# ("return", items, distinct)

def item_text(expr, alias):
    return text(expr) if expr == ("var", alias) else f"{text(expr)} AS {alias}"


def clause_text(c):
    kind = c[0]
    if kind == "match":
        s = ("OPTIONAL MATCH " if c[1] else "MATCH ") + parts_text(c[2])
        return s + (f" WHERE {text(c[3])}" if c[3] else "")
    if kind == "unwind":
        return f"UNWIND {text(c[1])} AS {c[2]}"
    if kind in ("with", "return"):
        items, distinct = c[1], c[2]
        s = ("WITH " if kind == "with" else "RETURN ") + ("DISTINCT " if distinct else "")
        if kind == "return":
            return s + ", ".join(item_text(e, a) for e, a in items)
        _, _, _, where, order, skip, limit, _, star = c
        s += "*" if star else ", ".join(item_text(e, a) for e, a in items)
        cut = skip is not None or limit is not None
        if where and not cut:
            s += f" WHERE {text(where)}"
        if order:
            s += " ORDER BY " + ", ".join(text(e) + ("" if asc else " DESC") for e, asc in order)
        if skip is not None:
            s += f" SKIP {skip}"
        if limit is not None:
            s += f" LIMIT {limit}"
        if where and cut:
            s += f" WHERE {text(where)}"
        return s
    if kind in ("create", "merge"):
        return kind.upper() + " " + parts_text(c[1])
    if kind == "set":
        return "SET " + ", ".join(f"{i[1]}.{i[2]} = {text(i[3])}" if i[0] == "prop"
                                  else f"{i[1]}:{i[2]}" for i in c[1])
    if kind == "delete":
        return ("DETACH DELETE " if c[2] else "DELETE ") + ", ".join(c[1])
    if kind == "remove":
        return "REMOVE " + ", ".join(f"{i[1]}.{i[2]}" if i[0] == "prop" else f"{i[1]}:{i[2]}"
                                     for i in c[1])
    raise AssertionError(c)


def chain_text(chain):
    if chain[0] == "union":
        return f"{chain_text(chain[2])} {'UNION ALL' if chain[1] else 'UNION'} {chain_text(chain[3])}"
    return " ".join(clause_text(c) for c in chain)


def hashable(v):
    return ("list", json.dumps(v)) if isinstance(v, list) else v


def unhashable(v):
    return json.loads(v[1]) if isinstance(v, tuple) and v[0] == "list" else v


def project(items, distinct, rows, g):
    """The projected rows (dicts by alias) of a WITH or RETURN."""
    aggs = [k for k, (e, _) in enumerate(items) if is_aggregate(e)]
    if aggs:
        groups = {}
        for row in rows:
            key = tuple(hashable(ev(e, row, g)) for e, _ in items if not is_aggregate(e))
            groups.setdefault(key, []).append(row)
        if not groups and len(aggs) == len(items):
            groups[()] = []
        out = []
        for key, members in groups.items():
            vals = iter(key)
            proj = {}
            for e, alias in items:
                if is_aggregate(e):
                    proj[alias] = aggregate(e, members, g)
                else:
                    proj[alias] = unhashable(next(vals))
            out.append(proj)
    else:
        out = [{alias: ev(e, row, g) for e, alias in items} for row in rows]
    if distinct:
        seen, kept = set(), []
        for row in out:
            key = tuple(hashable(row[a]) for _, a in items)
            if key not in seen:
                seen.add(key)
                kept.append(row)
        out = kept
    return out


class TooBig(Exception):
    """The chain's rows grow past what a brute-force run should hold."""


MAX_ROWS = 3000


class Ambiguous(Exception):
    """A SKIP or LIMIT cuts between rows its ORDER BY ties but that differ."""


def sort_rows(order, rows, g):
    def key(row):
        out = []
        for e, asc in order:
            k = order_key(ev(e, row, g))
            out.append(k if asc else Desc(k))
        return out
    return sorted(rows, key=key)


class Desc:
    def __init__(self, k):
        self.k = k

    def __lt__(self, other):
        return other.k < self.k

    def __eq__(self, other):
        return self.k == other.k


def run_with(c, rows, g):
    _, items, distinct, where, order, skip, limit, _, _ = c
    out = project(items, distinct, rows, g)
    cut = skip is not None or limit is not None
    if where and not cut:
        out = [r for r in out if ev(where, r, g) is True]
    if order:
        out = sort_rows(order, out, g)
    if cut:
        lo = skip or 0
        hi = len(out) if limit is None else lo + limit
        keys = [[order_key(ev(e, r, g)) for e, _ in order] for r in out]
        names = [a for _, a in items]
        for edge in (lo, hi):
            # a cut inside a run of tied keys is exact only when the run's
            # rows are all the same
            if 0 < edge < len(out) and keys[edge - 1] == keys[edge]:
                tied = {tuple(r[a] for a in names) for r, k in zip(out, keys) if k == keys[edge]}
                if len(tied) > 1:
                    raise Ambiguous()
        out = out[lo:hi]
        if where:
            out = [r for r in out if ev(where, r, g) is True]
    return out


def create_row(parts, row, g):
    b = dict(row)

    def node(pat):
        var = pat["var"]
        if var in b:
            if b[var] is None:
                raise ChainError(f"create from null {var}")
            return b[var][1]
        i = g.next_node
        g.next_node += 1
        props = {k: v for k, v in ((k, ev(e, b, g)) for k, e in pat["props"].items()) if v is not None}
        g.nodes[i] = ({pat["label"]} if pat["label"] else set(), props)
        if var:
            b[var] = ("n", i)
        return i

    for first, hops in parts:
        at = node(first)
        for r, n in hops:
            other = node(n)
            src, dst = (other, at) if r["dir"] == "<" else (at, other)
            props = {k: v for k, v in ((k, ev(e, b, g)) for k, e in r["props"].items()) if v is not None}
            i = g.add_rel(src, dst, r["type"], props)
            if r["var"]:
                b[r["var"]] = ("r", i)
            at = other
    return b


def merge_rows(parts, row, g):
    """The rows MERGE makes of one row: one per occurrence of its one-part
    pattern, or the row with what it created. A name bound to null, or a
    property that is null, fails the statement."""
    (first, hops), = parts
    b = dict(row)

    def props_of(pat):
        vals = {k: ev(e, b, g) for k, e in pat["props"].items()}
        if any(v is None for v in vals.values()):
            raise ChainError("merge on a null property")
        return vals

    def node_ok(pat, i):
        labels, props = g.nodes[i]
        return (not pat["label"] or pat["label"] in labels) and \
            all(values_equal(props.get(k), v) is True for k, v in props_of(pat).items())

    for pat in [first] + [n for _, n in hops]:
        if pat["var"] in b and b[pat["var"]] is None:
            raise ChainError(f"merge from null {pat['var']}")
    # Every element's properties are evaluated before anything is matched:
    # a null among them fails the row even where nothing would be compared.
    for pat in [first] + [x for hop in hops for x in hop]:
        props_of(pat)
    if first["var"] in b:
        starts = [b[first["var"]][1]]
    else:
        starts = [i for i in sorted(g.nodes) if node_ok(first, i)]
    found = []
    for s in starts:
        at, occ = s, bind({}, first["var"], ("n", s))
        for r, n in hops:  # the merged patterns have at most one step
            for rid, other in steps_from(at, r, g):
                _, _, t, props = g.rels[rid]
                if t != r["type"] or not all(values_equal(props.get(k), v) is True
                                             for k, v in props_of(r).items()):
                    continue
                if n["var"] in b:
                    if b[n["var"]] != ("n", other):
                        continue
                elif not node_ok(n, other):
                    continue
                found.append({**occ, **bind(bind({}, r["var"], ("r", rid)), n["var"], ("n", other))})
        if not hops:
            found.append(occ)
    if found:
        return [{**b, **occ} for occ in found]
    return [create_row(parts, b, g)]


def delete(names, detach, rows, g):
    for row in rows:
        for name in names:
            v = row[name]
            if v is None or v in g.gone:
                continue
            kind, i = v
            if kind == "r":
                g.drop_rel(i)
                continue
            attached = [k for k, _, _ in g.incident(i)]
            if attached and not detach:
                raise ChainError("delete of an attached node")
            for k in attached:
                g.drop_rel(k)
            g.gone[v] = g.nodes.pop(i)


def set_or_remove(kind, items, rows, g):
    """The items of a SET or REMOVE over every row: a label added or
    removed, a property set (to null: removed) or removed."""
    for row in rows:
        for item in items:
            v = row[item[1]]
            if v is None:
                continue
            if item[0] == "label":
                if kind == "set":
                    g.labels(v).add(item[2])
                else:
                    g.labels(v).discard(item[2])
                continue
            val = ev(item[3], row, g) if kind == "set" else None
            if val is None:
                g.props(v).pop(item[2], None)
            else:
                g.props(v)[item[2]] = val


def run_chain(chain, g):
    """The rows of a chain (lists of output values), changing g as its
    writes do; raises ChainError where the statement must fail and
    Ambiguous where a cut ORDER BY is not total."""
    if chain[0] == "union":
        left, right = run_chain(chain[2], g), run_chain(chain[3], g)
        rows = left + right
        if chain[1]:
            return rows
        # identity, not the output form, decides what is a duplicate
        seen, out = set(), []
        for key, row in rows:
            if key not in seen:
                seen.add(key)
                out.append((key, row))
        return out
    rows = [{}]
    for c in chain:
        kind = c[0]
        if kind == "match":
            _, optional, parts, where = c
            new = pattern_names(parts)
            out = []
            for row in rows:
                found = [b for b in match_parts(parts, row, g)
                         if where is None or ev(where, b, g) is True]
                if not found and optional:
                    found = [{**row, **{v: None for v in new if v not in row}}]
                out += found
            rows = out
        elif kind == "unwind":
            rows = [{**row, c[2]: v} for row in rows for v in (ev(c[1], row, g) or [])]
        elif kind == "with":
            rows = run_with(c, rows, g)
        elif kind == "create":
            rows = [create_row(c[1], row, g) for row in rows]
        elif kind == "merge":
            rows = [out for row in rows for out in merge_rows(c[1], row, g)]
        elif kind in ("set", "remove"):
            set_or_remove(kind, c[1], rows, g)
        elif kind == "delete":
            delete(c[1], c[2], rows, g)
        elif kind == "return":
            out = project(c[1], c[2], rows, g)
            return [(tuple(hashable(r[a]) for _, a in c[1]), [output(r[a], g) for _, a in c[1]])
                    for r in out]
        else:
            raise AssertionError(c)
        if len(rows) > MAX_ROWS:
            raise TooBig()
    if chain[-1][0] in ("set", "remove", "delete"):
        return []  # a statement ending in its write answers no rows
    raise AssertionError("a chain ends in RETURN or in its write")


def canonical(rows):
    return sorted(json.dumps(r, sort_keys=True) for r in rows)


# ---------------------------------------------------------------- generator

class Gen:
    """Generates one chain. `scope` maps each name in scope to its kind:
    "node", "rel" or "val"; `fresh` holds the names whose entities may have
    been created by the chain (their ids are never returned or sorted on)."""

    def __init__(self, rng, writes):
        self.rng = rng
        self.writes = writes
        self.scope = {}
        self.fresh = set()
        self.created = False
        self.deleted = False
        self.wrote = False  # the writing chain has its write
        self.maybe_null = set()  # names an OPTIONAL MATCH bound

    def names(self, kind):
        return [n for n, k in self.scope.items() if k == kind]

    def pick_fresh(self, pool, taken=()):
        free = [n for n in pool if n not in self.scope and n not in taken]
        return self.rng.choice(free) if free else None

    def const(self):
        return ("lit", self.rng.choice([0, 1, 1, 2, 2, "x", None]) if self.rng.random() < 0.15
                else self.rng.randint(0, 2))

    def prop_value(self):
        vals = self.names("val")
        if vals and self.rng.random() < 0.4:
            return ("var", self.rng.choice(vals))
        return ("lit", self.rng.randint(0, 2))

    def node_spec(self, bound_here):
        r = self.rng.random()
        earlier = self.names("node")
        here = [v for v in bound_here if v not in self.scope]
        if r < 0.4 and earlier:
            var = self.rng.choice(earlier)
        elif r < 0.48 and here:
            var = self.rng.choice(here)
        elif r < 0.85:
            var = self.pick_fresh(NODE_NAMES, bound_here)
        else:
            var = None
        label = self.rng.choice(LABELS) if self.rng.random() < 0.3 else None
        props = {"k": self.prop_value()} if self.rng.random() < 0.1 else {}
        if var:
            bound_here.append(var)
        return {"var": var, "label": label, "props": props}

    def rel_spec(self, rels_here):
        r = self.rng.random()
        known = [v for v in self.names("rel") if v not in rels_here]
        if r < 0.12 and known:
            var = self.rng.choice(known)
        elif r < 0.6:
            var = self.pick_fresh(REL_NAMES, rels_here)
        else:
            var = None
        if var:
            rels_here.append(var)
        return {"var": var, "type": self.rng.choice([None, None, "T", "U"]),
                "dir": self.rng.choice([">", "<", "-"]),
                "props": {"w": ("lit", self.rng.randint(1, 2))} if self.rng.random() < 0.1 else {}}

    def parts(self):
        bound_here, rels_here, out = [], [], []
        for _ in range(2 if self.rng.random() < 0.25 else 1):
            first = self.node_spec(bound_here)
            hops = []
            for _ in range(self.rng.choice([0, 1, 1, 1, 2])):
                hops.append((self.rel_spec(rels_here), self.node_spec(bound_here)))
            out.append((first, hops))
        return out, bound_here, rels_here

    def atom(self):
        nodes, rels, vals = self.names("node"), self.names("rel"), self.names("val")
        choices = []
        if nodes:
            n = self.rng.choice(nodes)
            m = self.rng.choice(nodes)
            op = self.rng.choice(["=", "<>", "<", ">", "<=", ">="])
            choices += [("cmp", op, ("prop", n, "k"), self.const()),
                        ("cmp", op, ("prop", n, "k"), ("prop", m, "k")),
                        ("cmp", "=", ("prop", n, "s"), ("lit", self.rng.choice(["x", "y"]))),
                        ("isnull", ("prop", n, "k")), ("notnull", ("var", n)),
                        ("label", n, self.rng.choice(LABELS)),
                        ("cmp", self.rng.choice(["=", "<>"]), ("var", n), ("var", m)),
                        # equalities between parts, or with a value of an
                        # earlier clause, join by hashing their values
                        ("cmp", "=", ("prop", n, "k"),
                         ("add", ("prop", m, "k"), ("lit", self.rng.choice([1, 1.0, -1]))))]
            if vals:
                choices.append(("cmp", "=", ("prop", n, "k"), ("var", self.rng.choice(vals))))
        if rels:
            r = self.rng.choice(rels)
            choices += [("cmp", self.rng.choice(["=", "<", ">="]), ("prop", r, "w"),
                         ("lit", self.rng.randint(1, 2))),
                        ("cmp", self.rng.choice(["=", "<>", "<", ">="]), ("prop", r, "w"),
                         ("prop", r, "v"))]
        solid = [n for n in nodes if n not in self.maybe_null and n not in self.fresh]
        if solid and not self.deleted:
            choices.append(self.no_hop(self.rng.choice(solid)))
        if vals:
            choices.append(("cmp", self.rng.choice(["=", "<>", "<", ">"]), ("var", self.rng.choice(vals)),
                            self.const()))
        return self.rng.choice(choices) if choices else None

    def no_hop(self, name):
        return ("deg0", name, self.rng.choice([">", "<", "-"]), self.rng.choice([None, "T", "U"]))

    def anti_join(self):
        """OPTIONAL MATCH parts of one hop each from bound nodes, then a WITH
        of every name testing some of the parts' names IS NULL (beside
        size(...) = 0 tests and other conditions): the clauses, or None."""
        solid = [n for n in self.names("node") if n not in self.maybe_null and n not in self.fresh]
        if not solid or self.deleted:
            return None
        clauses, tested = [], []
        for _ in range(self.rng.randint(1, 3)):
            rel = self.pick_fresh(REL_NAMES)
            end = self.pick_fresh(NODE_NAMES)
            if rel is None and end is None:
                break
            start = {"var": self.rng.choice(solid), "label": None, "props": {}}
            hop = {"var": rel, "type": self.rng.choice([None, "T", "U"]),
                   "dir": self.rng.choice([">", "<", "-"]), "props": {}}
            far = {"var": end, "label": self.rng.choice([None, None, "A"]), "props": {}}
            for name, kind in ((rel, "rel"), (end, "node")):
                if name:
                    self.scope[name] = kind
                    self.maybe_null.add(name)
                    if self.created:
                        self.fresh.add(name)
            clauses.append(("match", True, [(start, [(hop, far)])], None))
            tested.append(self.rng.choice([n for n in (rel, end) if n]))
        if not clauses:
            return None
        where = None
        for name in tested:
            if self.rng.random() < 0.85:
                test = ("isnull", ("var", name)) if self.rng.random() < 0.85 else \
                    ("notnull", ("var", name))
                where = test if where is None else ("and", where, test)
        extra = [self.no_hop(self.rng.choice(solid))] if self.rng.random() < 0.3 else []
        if self.rng.random() < 0.3:
            extra.append(self.predicate())
        for e in extra:
            if e is not None:
                where = e if where is None else ("and", where, e)
        items = [(("var", n), n) for n in self.scope]
        clauses.append(("with", items, False, where, None, None, None, dict(self.scope), False))
        return clauses

    def predicate(self):
        a = self.atom()
        if a is None:
            return None
        r = self.rng.random()
        if r < 0.15:
            return ("not", a)
        if r < 0.35:
            b = self.atom()
            return (self.rng.choice(["and", "or"]), a, b)
        return a

    def match(self, optional):
        parts, bound_here, rels_here = self.parts()
        for v in bound_here:
            if v not in self.scope:
                self.scope[v] = "node"
                if self.created:
                    self.fresh.add(v)
                if optional:
                    self.maybe_null.add(v)
        for v in rels_here:
            if v not in self.scope:
                self.scope[v] = "rel"
                if self.created:
                    self.fresh.add(v)
                if optional:
                    self.maybe_null.add(v)
        where = self.predicate() if self.rng.random() < 0.35 else None
        return ("match", optional, parts, where)

    def unwind(self):
        name = self.pick_fresh(VAL_NAMES)
        if name is None:
            return None
        r = self.rng.random()
        nodes = [n for n in self.names("node") if n not in self.fresh]
        entities = self.names("node")
        if r < 0.12 and entities:
            # nodes unwound from a list are the same nodes in later patterns
            picked = [self.rng.choice(entities) for _ in range(self.rng.randint(1, 2))]
            self.scope[name] = "node"
            if any(n in self.fresh for n in picked):
                self.fresh.add(name)
            return ("unwind", ("list", [("var", n) for n in picked]), name)
        if r < 0.2:
            lst = ("range", 0, self.rng.randint(0, 2))
        elif r < 0.45 and nodes:
            n = self.rng.choice(nodes)
            lst = ("list", [("prop", n, "k"), ("id", n), ("lit", 1)][:self.rng.randint(1, 3)])
        else:
            lst = ("list", [self.const() for _ in range(self.rng.choice([0, 1, 2, 2, 3]))])
        self.scope[name] = "val"
        return ("unwind", lst, name)

    def sort_key(self, name, kind):
        if kind == "val":
            return ("var", name)
        if name in self.fresh:
            return ("prop", name, "k" if kind == "node" else "w")
        if kind == "rel":
            return ("id", name)
        return self.rng.choice([("id", name), ("prop", name, "k"), ("prop", name, "s")])

    def with_clause(self):
        old = dict(self.scope)
        if old and self.rng.random() < 0.15:
            return self.star_with(old)
        keep = [n for n in old if self.rng.random() < 0.6]
        items = [(("var", n), n) for n in keep]
        new_scope = {n: old[n] for n in keep}
        if self.rng.random() < 0.25:
            nodes = [n for n, k in old.items() if k == "node" and n not in self.fresh]
            alias = self.pick_fresh(ALIASES, keep)
            if nodes and alias and alias not in old:
                n = self.rng.choice(nodes)
                items.append((self.rng.choice([("prop", n, "k"), ("id", n)]), alias))
                new_scope[alias] = "val"
        if self.rng.random() < 0.25:
            # an entity passed on through an expression is still that entity
            entities = [n for n, k in old.items() if k in ("node", "rel")]
            alias = self.pick_fresh(ALIASES, keep + [a for _, a in items])
            if entities and alias and alias not in old:
                n = self.rng.choice(entities)
                items.append((("same", self.rng.choice(sorted(SAME_FORMS)), n), alias))
                new_scope[alias] = old[n]
                if n in self.fresh:
                    self.fresh.add(alias)
        aggregate = self.rng.random() < 0.15 and "cnt" not in old
        if aggregate:
            items.append((("count", None), "cnt"))
            new_scope["cnt"] = "val"
        if not items:
            if not old:
                items.append((("count", None), "cnt"))
                new_scope["cnt"] = "val"
            else:
                n = self.rng.choice(list(old))
                items.append((("var", n), n))
                new_scope[n] = old[n]
        self.scope = new_scope
        self.fresh &= set(new_scope)
        distinct = self.rng.random() < 0.2
        order, skip, limit = None, None, None
        if self.rng.random() < 0.4:
            names = list(new_scope)
            self.rng.shuffle(names)
            order = [(self.sort_key(n, new_scope[n]), self.rng.random() < 0.7)
                     for n in names[:self.rng.randint(1, len(names))]]
            if not self.created:
                if self.rng.random() < 0.35:
                    skip = self.rng.randint(0, 3)
                if self.rng.random() < 0.65:
                    limit = self.rng.choice([0, 1, 2, 3, 3, 4, 4, 5])
        where = self.predicate() if self.rng.random() < 0.25 else None
        return ("with", items, distinct, where, order, skip, limit, dict(new_scope), False)

    def star_with(self, old):
        """WITH [DISTINCT] *: every name in scope, and only those (the
        anonymous elements of patterns before it are not among them)."""
        items = [(("var", n), n) for n in old]
        where = self.predicate() if self.rng.random() < 0.25 else None
        return ("with", items, self.rng.random() < 0.6, where, None, None, None, dict(old), True)

    def write(self):
        nodes = [n for n in self.names("node")]
        rels = self.names("rel")
        r = self.rng.random() if nodes or rels else 0
        if r < 0.4:
            self.created = True
            pat = {"var": self.pick_fresh(NODE_NAMES), "label": "C",
                    "props": {"k": self.prop_value()}}
            rel = {"var": self.pick_fresh(REL_NAMES), "type": "W", "dir": self.rng.choice([">", "<"]),
                   "props": {"w": ("lit", 9)}}
            if nodes and self.rng.random() < 0.75:
                start = {"var": self.rng.choice(nodes), "label": None, "props": {}}
                if len(nodes) > 1 and self.rng.random() < 0.3:
                    end = {"var": self.rng.choice(nodes), "label": None, "props": {}}
                else:
                    end = pat
                parts = [(start, [(rel, end)])]
            else:
                parts = [(pat, [])]
            for v in pattern_names(parts):
                if v not in self.scope:
                    self.scope[v] = "rel" if v in REL_NAMES else "node"
                    self.fresh.add(v)
            return ("merge" if self.rng.random() < 0.4 else "create", parts)
        if r < 0.72 and (nodes or rels):
            # one item: the rows may bind one entity several times, and
            # these items give the same end state in any row order
            if rels and (not nodes or self.rng.random() < 0.25):
                return ("set", [("prop", self.rng.choice(rels), "w", ("lit", 7))])
            n = self.rng.choice(nodes)
            return ("set", [self.rng.choice([("prop", n, "k", ("lit", self.rng.randint(0, 3))),
                                             ("prop", n, "k", ("add", ("prop", n, "k"), ("lit", 1))),
                                             ("prop", n, "s", ("lit", None)),
                                             ("label", n, "C")])])
        if r < 0.9 and (nodes or rels):
            # REMOVE, as SET: the same end state in any row order
            if rels and (not nodes or self.rng.random() < 0.25):
                return ("remove", [("prop", self.rng.choice(rels), "w")])
            n = self.rng.choice(nodes)
            return ("remove", self.rng.choice([[("prop", n, "k")], [("label", n, "A")],
                                               [("prop", n, "s"), ("label", n, "B")]]))
        if nodes or rels:
            self.deleted = True
            if rels and (not nodes or self.rng.random() < 0.4):
                return ("delete", [self.rng.choice(rels)], False)
            return ("delete", [self.rng.choice(nodes)], True)
        return None

    def ret(self, width=None):
        names = list(self.scope)
        if width is None and (not names or self.rng.random() < 0.2):
            keys = [n for n in names if self.rng.random() < 0.3][:1]
            items = [(self.value(n), f"c{k}") for k, n in enumerate(keys)]
            arg = None
            if names and self.rng.random() < 0.4:
                arg = self.value(self.rng.choice(names), entity_ok=False)
            items.append((("count", arg), f"c{len(items)}"))
            if names and self.rng.random() < 0.5:
                # DISTINCT aggregates, grouped or not, of entities and values
                name = self.rng.choice(names)
                fn = self.rng.choice(["count", "sum", "size_collect"])
                arg = self.value(name, entity_ok=fn != "sum")
                if fn == "sum" and arg[0] not in ("prop", "id"):
                    fn = "count"
                items.append((("agg", fn, self.rng.random() < 0.8, arg), f"c{len(items)}"))
            return ("return", items, False)
        n_items = width or self.rng.randint(1, 3)
        items = []
        for k in range(n_items):
            if not names:
                items.append((("lit", k), f"c{k}"))
            else:
                items.append((self.value(self.rng.choice(names)), f"c{k}"))
        return ("return", items, self.rng.random() < 0.2)

    def value(self, name, entity_ok=True):
        kind = self.scope[name]
        if kind == "val":
            return ("var", name)
        key = "k" if kind == "node" else "w"
        choices = [("prop", name, key)]
        if kind == "node":
            choices.append(("prop", name, "s"))
            choices.append(("labels", name))
            if not self.deleted and not self.writes:
                choices.append(("degree", name, self.rng.choice([None, "T", "U"]),
                                self.rng.choice([">", "<", "-"]),
                                self.rng.choice([None, None, "A"])))
        else:
            choices.append(("type", name))
        if name not in self.fresh:
            choices += [("id", name)] * 3
        if entity_ok:
            choices.append(("var", name))
        return self.rng.choice(choices)

    def chain(self, width=None):
        """A reading chain (with one writing clause when self.writes)."""
        clauses = []
        length = self.rng.randint(2, 5) if self.writes else self.rng.randint(1, 4)
        write_at = self.rng.randint(0, length - 2) if self.writes else -1
        if self.writes and self.rng.random() < 0.4:
            write_at = length - 1  # the last clause but the RETURN, if one follows
        for k in range(length):
            if k == write_at or (self.writes and k == length - 1 and not self.wrote):
                c = self.write()
                if c is not None:
                    self.wrote = True
                    clauses.append(c)
                    continue
            r = self.rng.random()
            if k > 0 and r < 0.12 and not self.writes:
                anti = self.anti_join()
                if anti:
                    clauses += anti
                    continue
                r = self.rng.random()
            if k == 0:
                c = self.match(False) if r < 0.7 else self.match(True) if r < 0.85 else self.unwind()
            elif self.deleted:
                # what the chain deleted is matched by no later pattern
                c = (self.match(False) if r < 0.3 else self.match(True) if r < 0.45
                     else self.with_clause() if r < 0.8 else self.unwind())
            elif r < 0.35:
                c = self.match(False)
            elif r < 0.6:
                c = self.match(True)
            elif r < 0.85:
                c = self.with_clause()
            else:
                c = self.unwind()
            if c is not None:
                clauses.append(c)
        # A chain whose SET, REMOVE or DELETE is its last clause: nothing
        # reads the written rows.
        if self.writes and clauses[-1][0] in ("set", "remove", "delete") and \
                self.rng.random() < 0.5:
            return clauses
        clauses.append(self.ret(width))
        return clauses


def generate(rng, writes):
    """A chain, or a UNION of two reading chains."""
    if not writes and rng.random() < 0.15:
        left_gen = Gen(rng, False)
        left = left_gen.chain()
        width = len(left[-1][1])
        right_gen = Gen(rng, False)
        right = right_gen.chain(width)
        return ("union", rng.random() < 0.4, left, right)
    return Gen(rng, writes).chain()


def evaluate(chain, nodes, rels):
    """(rows as canonical JSON texts, or "error"; the graph state after)
    with every cut ORDER BY made total first. Returns the chain too, as it
    may have been changed. Raises TooBig for a chain whose rows grow past
    MAX_ROWS."""
    for _ in range(2):
        g = Graph(nodes, rels)
        try:
            rows = run_chain(chain, g)
            return chain, canonical([r for _, r in rows]), g.state()
        except ChainError:
            return chain, "error", Graph(nodes, rels).state()
        except Ambiguous:
            chain = make_total(chain)
    raise AssertionError("an ORDER BY over every projected name still ties rows that differ")


def make_total(chain):
    """The chain with the ORDER BY of every WITH that SKIP or LIMIT cuts
    extended by every projected name, so that rows it ties are equal."""
    if chain[0] == "union":
        return ("union", chain[1], make_total(chain[2]), make_total(chain[3]))
    out = []
    for c in chain:
        if c[0] == "with" and (c[5] is not None or c[6] is not None):
            _, items, distinct, where, order, skip, limit, kinds, star = c
            order = list(order) + [(("var", a) if kinds[a] == "val" else ("id", a), True)
                                   for _, a in items]
            c = ("with", items, distinct, where, order, skip, limit, kinds, star)
        out.append(c)
    return out
