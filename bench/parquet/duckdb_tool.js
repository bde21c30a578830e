// DuckDB's side of bench/parquet_bench.py.
//
//   node duckdb_tool.js MODULE_DIR convert CSV_DIR PARQUET_DIR
//     Writes one Parquet file per table of the social network (tables.json).
//     Node files start with "_id", the table id shifted so that ids are
//     unique across all node files; relationship files hold "_from" and "_to"
//     in those ids. Both engines load these same files.
//   node duckdb_tool.js MODULE_DIR export PARQUET_DIR OUT_DIR
//     Loads the tables into memory, then times COPY ... TO ... (FORMAT
//     parquet) of all of them. Prints {"seconds": s, "bytes": total size}.
"use strict";

const fs = require("fs");
const path = require("path");

const [moduleDir, command, from, to] = process.argv.slice(2);
const { DuckDBInstance } = require(path.join(moduleDir, "node_modules", "@duckdb", "node-api"));
const tables = JSON.parse(fs.readFileSync(path.join(__dirname, "tables.json"), "utf8"));

async function scalar(conn, sql) {
  const r = await conn.runAndReadAll(sql);
  return r.getRowsJS()[0][0];
}

async function convert(conn, csvDir, outDir) {
  fs.mkdirSync(outDir, { recursive: true });
  const offset = {};
  let next = 0n;
  for (const [label, file, columns] of tables.nodes) {
    offset[label] = next;
    const src = path.join(csvDir, file + ".csv");
    const types = columns.map(([c, t]) => `'${c}': '${t}'`).join(", ");
    const list = columns.map(([c]) => `"${c}"`).join(", ");
    await conn.run(`COPY (SELECT id + ${next} AS _id, ${list} FROM read_csv('${src}', header = true,
                    columns = {${types}}) ORDER BY id) TO '${path.join(outDir, file + ".parquet")}' (FORMAT parquet)`);
    const max = await scalar(conn, `SELECT coalesce(max(id), 0)::BIGINT FROM read_csv('${src}', header = true, columns = {${types}})`);
    next += BigInt(max);
  }
  for (const [, file, src, dst] of tables.relationships) {
    const csv = path.join(csvDir, file + ".csv");
    await conn.run(`COPY (SELECT "from" + ${offset[src]} AS _from, "to" + ${offset[dst]} AS _to
                    FROM read_csv('${csv}', header = true, columns = {'from': 'BIGINT', 'to': 'BIGINT'}))
                    TO '${path.join(outDir, file + ".parquet")}' (FORMAT parquet)`);
  }
}

async function exportTables(conn, parquetDir, outDir) {
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  const names = tables.nodes.map((t) => t[1]).concat(tables.relationships.map((t) => t[1]));
  for (const n of names)
    await conn.run(`CREATE TABLE "${n}" AS SELECT * FROM read_parquet('${path.join(parquetDir, n + ".parquet")}')`);
  const start = process.hrtime.bigint();
  for (const n of names)
    await conn.run(`COPY "${n}" TO '${path.join(outDir, n + ".parquet")}' (FORMAT parquet)`);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  let bytes = 0;
  for (const n of names) bytes += fs.statSync(path.join(outDir, n + ".parquet")).size;
  console.log(JSON.stringify({ seconds, bytes }));
}

(async () => {
  const conn = await (await DuckDBInstance.create(":memory:")).connect();
  if (command === "convert") await convert(conn, from, to);
  else if (command === "export") await exportTables(conn, from, to);
  else throw new Error("unknown command " + command);
})();
