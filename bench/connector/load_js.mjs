// The load stream written with the official YDB JavaScript SDK, as load_bench's yardstick: reads
// a whole table through the SDK's query service client, part by part, turns each value into a JS
// value with the SDK's own conversion, and writes the rows to a file as the service's records:
// chunks of `limit` rows, keys in byte order, points in time in RFC 3339 form (run it with TZ=UTC
// to match the service's output byte for byte), NULL as the zero value of its kind. Written for
// the generated table's types (numbers, text, bytes, Bool, Date, Timestamp).
//
// Usage: node load_js.mjs <grpc://host:port> <table> <user> <password> <limit> <out file>
// Prints: rows=N seconds=S cpu_seconds=C (time and CPU from the first call to the file's close).
import { createWriteStream } from 'node:fs';
import { once } from 'node:events';

import { QueryServiceDefinition } from '@ydbjs/api/query';
import { Type_PrimitiveTypeId as Id } from '@ydbjs/api/value';
import { StaticCredentialsProvider } from '@ydbjs/auth/static';
import { Driver } from '@ydbjs/core';
import { fromYdb, toJs } from '@ydbjs/value';

const [endpoint, table, user, password, limitText, outPath] = process.argv.slice(2);
const limit = Number(limitText);
const driver = new Driver(`${endpoint}/local`, {
  credentialsProvider: new StaticCredentialsProvider({ username: user, password }, endpoint),
});
await driver.ready(AbortSignal.timeout(30_000));

const started = process.hrtime.bigint();
const cpuStarted = process.cpuUsage();

// The service writes a point in time without a zero fraction: "2023-11-14T22:13:20Z".
const text = new TextDecoder();
function jsonValue(value) {
  switch (typeof value) {
    case 'bigint':
      return Number(value);
    case 'object':
      if (value instanceof Date) return value.toISOString().replace('.000Z', 'Z');
      if (value instanceof Uint8Array) return text.decode(value);
      return value;
    default:
      return value;
  }
}

// What the service writes for NULL: the zero value of the column's kind.
function nullValue(type) {
  const inner = type.type.case === 'optionalType' ? type.type.value.item : type;
  switch (inner.type.case === 'typeId' ? inner.type.value : null) {
    case Id.BOOL:
      return false;
    case Id.UTF8:
    case Id.STRING:
    case Id.JSON:
    case Id.YSON:
      return '';
    case Id.DATE:
    case Id.DATETIME:
    case Id.TIMESTAMP:
      return '0001-01-01T00:00:00Z';
    default:
      return 0;
  }
}

const out = createWriteStream(outPath);
async function writeRecord(data, complete) {
  const record = JSON.stringify({ data, progress: 0, total: 0, complete, error: '' });
  if (!out.write(record)) await once(out, 'drain');
}

const client = driver.createClient(QueryServiceDefinition);
const session = await client.createSession({});
const attach = new AbortController();
const states = client.attachSession({ sessionId: session.sessionId }, { signal: attach.signal });
const stateIterator = states[Symbol.asyncIterator]();
await stateIterator.next();

let rows = 0;
let chunk = [];
try {
  let order = null;
  for await (const part of client.executeQuery({
    sessionId: session.sessionId,
    execMode: 50,  // EXECUTE
    query: { case: 'queryContent', value: { syntax: 1, text: `SELECT * FROM \`${table}\`` } },
  })) {
    if (part.status !== 400000) throw new Error(`status ${part.status}`);
    if (!part.resultSet) continue;
    const columns = part.resultSet.columns;
    order ??= columns.map((c, i) => [c.name, i, nullValue(c.type)])
                     .sort((a, b) => (a[0] < b[0] ? -1 : 1));
    for (const row of part.resultSet.rows) {
      const object = {};
      for (const [name, i, nullAs] of order) {
        const value = toJs(fromYdb(row.items[i], columns[i].type));
        object[name] = value === null ? nullAs : jsonValue(value);
      }
      chunk.push(object);
      ++rows;
      if (chunk.length === limit) {
        await writeRecord(chunk, false);
        chunk = [];
      }
    }
  }
  await writeRecord(chunk, true);
  out.end();
  await once(out, 'close');
} finally {
  await client.deleteSession({ sessionId: session.sessionId });
  attach.abort();
  await stateIterator.next().catch(() => {});
}

const seconds = Number(process.hrtime.bigint() - started) / 1e9;
const cpu = process.cpuUsage(cpuStarted);
console.log(`rows=${rows} seconds=${seconds.toFixed(3)} ` +
            `cpu_seconds=${((cpu.user + cpu.system) / 1e6).toFixed(3)}`);
driver.close();
process.exit(0);
