// Loads the graph of plans_bench.py (one node table P with an id and a
// name, one relationship table R between them) into the peer engine with
// its COPY FROM and times queries there.
//
// Usage: node plans_peer.js MODULE_DIR NODES_CSV RELS_CSV DB_DIR < request.json
// request: {"queries": [{"name": ..., "cypher": ...}], "warmup": n, "reps": n,
//           "threads": n}
// Prints one JSON object: {name: {"rows": [[...]], "times_ms": [...]} or
// {"error": text}}.
"use strict";

const fs = require("fs");
const path = require("path");

const [moduleDir, nodesCsv, relsCsv, dbDir] = process.argv.slice(2);
const kuzu = require(path.join(moduleDir, "node_modules", "kuzu"));
const request = JSON.parse(fs.readFileSync(0, "utf8"));

function plain(v) {
  if (typeof v === "bigint") return Number(v);
  if (Array.isArray(v)) return v.map(plain);
  return v;
}

function run(conn, cypher) {
  const result = conn.querySync(cypher);
  const columns = result.getColumnNamesSync();
  const rows = result.getAllSync().map((r) => columns.map((c) => plain(r[c])));
  result.close();
  return rows;
}

fs.rmSync(dbDir, { recursive: true, force: true });
const db = new kuzu.Database(dbDir);
const conn = new kuzu.Connection(db);
conn.querySync("CREATE NODE TABLE P(id INT64, name STRING, PRIMARY KEY (id))").close();
conn.querySync("CREATE REL TABLE R(FROM P TO P)").close();
conn.querySync(`COPY P FROM "${nodesCsv}" (header=true)`).close();
conn.querySync(`COPY R FROM "${relsCsv}" (header=true)`).close();
if (request.threads) conn.setMaxNumThreadForExec(request.threads);

const results = {};
for (const q of request.queries) {
  try {
    let rows = null;
    for (let i = 0; i < request.warmup; i++) rows = run(conn, q.cypher);
    const times = [];
    for (let i = 0; i < request.reps; i++) {
      const start = process.hrtime.bigint();
      rows = run(conn, q.cypher);
      times.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    results[q.name] = { rows, times_ms: times };
  } catch (e) {
    results[q.name] = { error: String(e && e.message ? e.message : e) };
  }
}
process.stdout.write(JSON.stringify(results));
