// Loads the social-network CSV files into the peer engine with its COPY FROM
// and times queries there.
//
// Usage: node peer_run.js MODULE_DIR CSV_DIR DB_DIR < request.json
// request: {"queries": [{"name": ..., "cypher": ..., "params": {...}}],
//           "warmup": n, "reps": n, "threads": n or 0 for the engine's default,
//           "more_threads": [n, ...] optional further thread counts}
// A query with parameters runs as a prepared statement, prepared once and
// executed for every run (the preparation is not timed).
// Prints one JSON object: {"load_s": seconds, "load_cpu_s": processor
// seconds of the load (every thread), "results": {name: {"columns":
// [...], "rows": [[...]], "times_ms": [...], "cpu_ms": [...] (processor
// time of the process, every thread)} or {"error": text}},
// "more_results": {thread count: results of the queries run again with
// that many threads}}.
"use strict";

const fs = require("fs");
const path = require("path");

const [moduleDir, csvDir, dbDir] = process.argv.slice(2);
const kuzu = require(path.join(moduleDir, "node_modules", "kuzu"));
const request = JSON.parse(fs.readFileSync(0, "utf8"));

const SCHEMA = [
  "CREATE NODE TABLE Person(id INT64, name STRING, gender STRING, birthday STRING, age INT64, isMarried BOOLEAN, PRIMARY KEY (id))",
  "CREATE NODE TABLE City(id INT64, city STRING, state STRING, country STRING, lat DOUBLE, lng DOUBLE, population INT64, PRIMARY KEY (id))",
  "CREATE NODE TABLE State(id INT64, state STRING, country STRING, PRIMARY KEY (id))",
  "CREATE NODE TABLE Country(id INT64, country STRING, PRIMARY KEY (id))",
  "CREATE NODE TABLE Interest(id INT64, interest STRING, PRIMARY KEY (id))",
  "CREATE REL TABLE FOLLOWS(FROM Person TO Person)",
  "CREATE REL TABLE LIVES_IN(FROM Person TO City)",
  "CREATE REL TABLE HAS_INTEREST(FROM Person TO Interest)",
  "CREATE REL TABLE CITY_IN(FROM City TO State)",
  "CREATE REL TABLE STATE_IN(FROM State TO Country)",
];

const COPIES = [
  ["Person", "persons.csv"], ["City", "cities.csv"], ["State", "states.csv"],
  ["Country", "countries.csv"], ["Interest", "interests.csv"],
  ["FOLLOWS", "follows.csv"], ["LIVES_IN", "lives_in.csv"],
  ["HAS_INTEREST", "has_interest.csv"], ["CITY_IN", "city_in.csv"],
  ["STATE_IN", "state_in.csv"],
];

function plain(v) {
  if (typeof v === "bigint") return Number(v);
  if (Array.isArray(v)) return v.map(plain);
  return v;
}

function run(conn, statement, params) {
  const result = statement.prepared ? conn.executeSync(statement.prepared, params)
                                    : conn.querySync(statement.cypher);
  const columns = result.getColumnNamesSync();
  const rows = result.getAllSync().map((r) => columns.map((c) => plain(r[c])));
  result.close();
  return { columns, rows };
}

fs.rmSync(dbDir, { recursive: true, force: true });
const db = new kuzu.Database(dbDir);
const conn = new kuzu.Connection(db);

let start = process.hrtime.bigint();
const loadUsed = process.cpuUsage();
for (const s of SCHEMA) conn.querySync(s).close();
for (const [table, file] of COPIES) {
  conn.querySync(`COPY ${table} FROM "${path.join(csvDir, file)}" (header=true)`).close();
}
const loadSeconds = Number(process.hrtime.bigint() - start) / 1e9;
const loadSpent = process.cpuUsage(loadUsed);
const loadCpuSeconds = (loadSpent.user + loadSpent.system) / 1e6;

function runAll(threads) {
  const results = {};
  if (threads) conn.setMaxNumThreadForExec(threads);
  for (const q of request.queries) {
    try {
      const params = q.params || {};
      const statement = { cypher: q.cypher, prepared: null };
      if (Object.keys(params).length > 0) {
        statement.prepared = conn.prepareSync(q.cypher);
        if (!statement.prepared.isSuccess()) throw new Error(statement.prepared.getErrorMessage());
      }
      let answer = null;
      for (let i = 0; i < request.warmup; i++) answer = run(conn, statement, params);
      const times = [];
      const cpu = [];
      for (let i = 0; i < request.reps; i++) {
        const used = process.cpuUsage();
        start = process.hrtime.bigint();
        answer = run(conn, statement, params);
        times.push(Number(process.hrtime.bigint() - start) / 1e6);
        const spent = process.cpuUsage(used);
        cpu.push((spent.user + spent.system) / 1e3);
      }
      results[q.name] = { columns: answer.columns, rows: answer.rows, times_ms: times,
                          cpu_ms: cpu };
    } catch (e) {
      results[q.name] = { error: String(e && e.message ? e.message : e) };
    }
}
return results;
}

const results = runAll(request.threads);
const moreResults = {};
for (const n of request.more_threads || []) moreResults[n] = runAll(n);
process.stdout.write(JSON.stringify({ load_s: loadSeconds, load_cpu_s: loadCpuSeconds, results,
                                      more_results: moreResults }));
