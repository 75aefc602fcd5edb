// The per-request yardstick of request_bench: what the service does for one request, done with
// the official YDB JavaScript SDK. Each of <clients> concurrent loops runs <per client> times:
// each SQL text in turn with all its rows read, and with "describe" every table whose path the
// last text returned described on a table session, as the table list does. The texts are those
// the service sent for the same request.
//   fresh: every request opens a driver with the user's static credentials and closes it;
//   kept:  one driver for the whole run, opened (and its first token obtained) before the clock
//          starts, with a table session per loop kept across its requests: a warm client.
//
// Usage: node requests_js.mjs <grpc://host:port> <user> <password> <clients> <per client>
//                             <file of SQL texts, one JSON string a line> [fresh|kept] [describe]
// Prints: requests=N seconds=S p50_ms=A p99_ms=B
import { readFileSync } from 'node:fs';

import { anyUnpack } from '@bufbuild/protobuf/wkt';
import { StatusIds_StatusCode } from '@ydbjs/api/operation';
import {
  CreateSessionResultSchema,
  DescribeTableResultSchema,
  TableServiceDefinition,
} from '@ydbjs/api/table';
import { StaticCredentialsProvider } from '@ydbjs/auth/static';
import { Driver } from '@ydbjs/core';
import { query } from '@ydbjs/query';

const [endpoint, user, password, clientsText, perClientText, textsPath, mode = 'fresh', extra] =
  process.argv.slice(2);
const texts = readFileSync(textsPath, 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));
const describe = extra === 'describe';

function openDriver() {
  return new Driver(`${endpoint}/local`, {
    credentialsProvider: new StaticCredentialsProvider({ username: user, password }, endpoint),
  });
}

// The result of a table-service operation, unpacked; throws on a status other than SUCCESS.
function unpack(response, schema) {
  const { operation } = response;
  if (operation.status !== StatusIds_StatusCode.SUCCESS) {
    throw new Error(`table service: status ${operation.status}`);
  }
  return anyUnpack(operation.result, schema);
}

async function tableSession(driver) {
  const table = driver.createClient(TableServiceDefinition);
  const { sessionId } = unpack(await table.createSession({}), CreateSessionResultSchema);
  return { table, sessionId };
}

// One request's work on `driver`; `session` is the loop's kept table session, if any.
async function work(driver, session) {
  const sql = query(driver);
  let rows = [];
  for (const text of texts) [rows = []] = await sql`${sql.unsafe(text)}`;
  if (!describe) return;
  const own = session ?? (await tableSession(driver));
  for (const row of rows) {
    unpack(
      await own.table.describeTable({ sessionId: own.sessionId, path: row.Path }),
      DescribeTableResultSchema,
    );
  }
  if (!session) await own.table.deleteSession({ sessionId: own.sessionId });
}

let kept = null;
if (mode === 'kept') {
  kept = openDriver();
  await kept.ready(AbortSignal.timeout(30_000));
  await query(kept)`SELECT 1`;  // the first token
}

const latencies = [];
async function client(n) {
  const session = kept && describe ? await tableSession(kept) : null;
  for (let i = 0; i < n; ++i) {
    const started = process.hrtime.bigint();
    if (kept) {
      await work(kept, session);
    } else {
      const driver = openDriver();
      try {
        await driver.ready(AbortSignal.timeout(30_000));
        await work(driver, null);
      } finally {
        driver.close();
      }
    }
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
