// The peer's side of bench/parquet_bench.py: creates the social network's
// tables in a fresh Kuzu database and times its COPY FROM of the Parquet
// files that duckdb_tool.js wrote (node tables keyed by "_id", relationship
// files of "_from", "_to"). Kuzu reserves the name "_id", so its key column
// is called "uid"; COPY FROM maps the file's columns by position.
//
//   node kuzu_copy.js MODULE_DIR PARQUET_DIR DB_DIR
// Prints {"seconds": s, "cpu_seconds": c, "nodes": n, "relationships": m}: the
// wall time and the processor time (every thread of the process) of the COPYs.
"use strict";

const fs = require("fs");
const path = require("path");

const [moduleDir, parquetDir, dbDir] = process.argv.slice(2);
const kuzu = require(path.join(moduleDir, "node_modules", "kuzu"));
const tables = JSON.parse(fs.readFileSync(path.join(__dirname, "tables.json"), "utf8"));
const KUZU_TYPE = { BIGINT: "INT64", VARCHAR: "STRING", DOUBLE: "DOUBLE", BOOLEAN: "BOOLEAN" };

function count(conn, cypher) {
  const r = conn.querySync(cypher);
  const v = r.getAllSync()[0];
  r.close();
  return Number(Object.values(v)[0]);
}

fs.rmSync(dbDir, { recursive: true, force: true });
const db = new kuzu.Database(dbDir);
const conn = new kuzu.Connection(db);
for (const [label, , columns] of tables.nodes) {
  const cols = columns.map(([c, t]) => `${c} ${KUZU_TYPE[t]}`).join(", ");
  conn.querySync(`CREATE NODE TABLE ${label}(uid INT64, ${cols}, PRIMARY KEY (uid))`).close();
}
for (const [type, , src, dst] of tables.relationships)
  conn.querySync(`CREATE REL TABLE ${type}(FROM ${src} TO ${dst})`).close();
const start = process.hrtime.bigint();
const cpuStart = process.cpuUsage();
for (const [label, file] of tables.nodes)
  conn.querySync(`COPY ${label} FROM '${path.join(parquetDir, file + ".parquet")}'`).close();
for (const [type, file] of tables.relationships)
  conn.querySync(`COPY ${type} FROM '${path.join(parquetDir, file + ".parquet")}'`).close();
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
const cpu = process.cpuUsage(cpuStart);
console.log(JSON.stringify({
  seconds,
  cpu_seconds: (cpu.user + cpu.system) / 1e6,
  nodes: count(conn, "MATCH (n) RETURN count(n)"),
  relationships: count(conn, "MATCH ()-[r]->() RETURN count(r)"),
}));
