// The per-request yardstick of request_bench: what the service does for one request, done with
// the official YDB JavaScript SDK. Each of <clients> concurrent loops runs <per client> times: a
// new driver with the user's static credentials, each SQL text in turn with all its rows read,
// the driver closed. The texts are those the service sent for the same request.
//
// Usage: node requests_js.mjs <grpc://host:port> <user> <password> <clients> <per client>
//                             <file of SQL texts, one JSON string a line>
// Prints: requests=N seconds=S p50_ms=A p99_ms=B
import { readFileSync } from 'node:fs';

import { StaticCredentialsProvider } from '@ydbjs/auth/static';
import { Driver } from '@ydbjs/core';
import { query } from '@ydbjs/query';

const [endpoint, user, password, clientsText, perClientText, textsPath] = process.argv.slice(2);
const texts = readFileSync(textsPath, 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));

async function once() {
  const driver = new Driver(`${endpoint}/local`, {
    credentialsProvider: new StaticCredentialsProvider({ username: user, password }, endpoint),
  });
  try {
    await driver.ready(AbortSignal.timeout(30_000));
    const sql = query(driver);
    for (const text of texts) await sql`${sql.unsafe(text)}`;
  } finally {
    driver.close();
  }
}

const latencies = [];
async function client(n) {
  for (let i = 0; i < n; ++i) {
    const started = process.hrtime.bigint();
    await once();
    latencies.push(Number(process.hrtime.bigint() - started) / 1e6);
  }
}

const started = process.hrtime.bigint();
await Promise.all(Array.from({ length: Number(clientsText) }, () => client(Number(perClientText))));
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
latencies.sort((a, b) => a - b);
const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
console.log(`requests=${latencies.length} seconds=${seconds.toFixed(3)} ` +
            `p50_ms=${at(0.5).toFixed(3)} p99_ms=${at(0.99).toFixed(3)}`);
process.exit(0);
