// The raw usearch peer of vector_bench.py: builds an index over the base
// vectors and answers the queries one call at a time, as the Python side
// does, then prints timings and answers as JSON.
//
//   node peer_usearch.js <module dir> <request JSON file>
// The request names the float32 files (base, queries), their sizes, the
// metric, k and the thread count used for building.
"use strict";
const fs = require("fs");
const path = require("path");

const [moduleDir, requestFile] = process.argv.slice(2);
const req = JSON.parse(fs.readFileSync(requestFile, "utf8"));
const usearch = require(path.join(moduleDir, "node_modules", "usearch"));

function floats(file, count, dim) {
  const buf = fs.readFileSync(file);
  const out = new Float32Array(buf.buffer, buf.byteOffset, count * dim);
  return new Float32Array(out);  // aligned copy
}

const base = floats(req.base, req.n, req.dim);
const queries = floats(req.queries, req.q, req.dim);
const index = new usearch.Index({
  dimensions: req.dim, metric: req.metric, quantization: "f32",
  connectivity: 0, expansion_add: 0, expansion_search: 0, multi: false,
});
const keys = new BigUint64Array(req.n);
for (let i = 0; i < req.n; i++) keys[i] = BigInt(i);

let t0 = process.hrtime.bigint();
index.add(keys, base, req.build_threads);
const buildSeconds = Number(process.hrtime.bigint() - t0) / 1e9;

const answers = [];
const one = new Float32Array(req.dim);
const runs = [];
for (let rep = 0; rep < req.reps; rep++) {
  t0 = process.hrtime.bigint();
  for (let i = 0; i < req.q; i++) {
    one.set(queries.subarray(i * req.dim, (i + 1) * req.dim));
    const m = index.search(one, req.k, 1);
    if (rep === 0) answers.push(Array.from(m.keys, Number));
  }
  runs.push(Number(process.hrtime.bigint() - t0) / 1e9);
}
runs.sort((a, b) => a - b);
process.stdout.write(JSON.stringify({
  build_seconds: buildSeconds,
  search_seconds: runs[Math.floor(runs.length / 2)],
  size: index.size(),
  connectivity: index.connectivity(),
  answers,
}));
