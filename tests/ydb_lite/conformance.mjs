// Conformance of ydb-lite with the official YDB JavaScript SDK (@ydbjs/*): static login,
// discovery, query sessions, every supported column type written as parameters and as
// literals and read back with its type, float NaN and infinities, several result sets, results
// in several parts, and a refused wrong password.
//
// Usage: node conformance.mjs <ydb-lite binary>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';

import { QueryServiceDefinition } from '@ydbjs/api/query';
import { Type_PrimitiveTypeId } from '@ydbjs/api/value';
import { StaticCredentialsProvider } from '@ydbjs/auth/static';
import { Driver } from '@ydbjs/core';
import { query } from '@ydbjs/query';
import { Optional } from '@ydbjs/value/optional';
import * as P from '@ydbjs/value/primitive';

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node conformance.mjs <ydb-lite binary>');
  process.exit(2);
}
// The whole run is bounded: a hang is a failure, not a stuck CI job.
const watchdog = setTimeout(() => {
  console.error('conformance: timed out');
  process.exit(1);
}, 150_000);

const USER = 'conformance';
const PASSWORD = 'conformance-secret';
const PART_ROWS = 100;
const BIG_ROWS = 2_550;

async function startServer() {
  const child = spawn(binary, ['--user', `${USER}:${PASSWORD}`, '--rows-per-part', String(PART_ROWS),
                               '--generate', `conformance/big:${BIG_ROWS}`],
                      { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  for await (const line of lines) {
    const match = /^ydb-lite listening on ([\d.]+):(\d+)$/.exec(line);
    if (match) return { child, endpoint: `grpc://${match[1]}:${match[2]}` };
  }
  throw new Error('ydb-lite exited before listening');
}

// The SDK (6.0.x) deletes each query's session fire-and-forget; closing the driver right after
// a query cancels that call, and its rejection is unhandled. Only that case is tolerated, and
// only once shutdown has begun.
let closing = false;
process.on('unhandledRejection', (error) => {
  if (closing && /DeleteSession CANCELLED/.test(String(error?.message))) return;
  console.error(`unhandled rejection: ${error?.stack ?? error}`);
  process.exitCode = 1;
});

const results = [];
async function step(name, fn) {
  try {
    await fn();
    results.push(name);
    console.log(`ok - ${name}`);
  } catch (error) {
    console.error(`not ok - ${name}\n${error?.stack ?? error}`);
    process.exitCode = 1;
  }
}

// A value of a type the SDK has no class for (decimals, wide dates): type and value as protobuf
// init objects; the SDK only calls encode() on both.
function raw(type, value) {
  return {
    type: { kind: type.case === 'decimalType' ? 2 : 1, id: type.value, encode: () => ({ type }) },
    encode: () => value,
  };
}

// Type text of a protobuf Ydb.Type as YQL prints it.
function typeText(type) {
  switch (type.type.case) {
    case 'typeId': {
      const name = Type_PrimitiveTypeId[type.type.value];
      const names = { BOOL: 'Bool', INT8: 'Int8', UINT8: 'Uint8', INT16: 'Int16', UINT16: 'Uint16',
        INT32: 'Int32', UINT32: 'Uint32', INT64: 'Int64', UINT64: 'Uint64', FLOAT: 'Float',
        DOUBLE: 'Double', DATE: 'Date', DATETIME: 'Datetime', TIMESTAMP: 'Timestamp',
        INTERVAL: 'Interval', TZ_DATE: 'TzDate', TZ_DATETIME: 'TzDatetime',
        TZ_TIMESTAMP: 'TzTimestamp', DATE32: 'Date32', DATETIME64: 'Datetime64',
        TIMESTAMP64: 'Timestamp64', INTERVAL64: 'Interval64', STRING: 'String', UTF8: 'Utf8',
        YSON: 'Yson', JSON: 'Json', UUID: 'Uuid', JSON_DOCUMENT: 'JsonDocument',
        DYNUMBER: 'DyNumber' };
      return names[name] ?? name;
    }
    case 'decimalType':
      return `Decimal(${type.type.value.precision},${type.type.value.scale})`;
    case 'optionalType':
      return `Optional<${typeText(type.type.value.item)}>`;
    case 'nullType':
      return 'Null';
    default:
      return type.type.case;
  }
}

// Runs `text` through the raw query service and returns the parts, so that tests see column
// types and how results are split; `parameters` maps each `$name` to a raw() value.
async function rawParts(driver, text, parameters = {}) {
  const client = driver.createClient(QueryServiceDefinition);
  const session = await client.createSession({});
  assert.equal(session.status, 400000);
  const attach = new AbortController();
  const states = client.attachSession({ sessionId: session.sessionId }, { signal: attach.signal });
  const iterator = states[Symbol.asyncIterator]();
  const first = await iterator.next();
  assert.equal(first.value.status, 400000);
  try {
    const parts = [];
    for await (const part of client.executeQuery({
      sessionId: session.sessionId, execMode: 50,
      query: { case: 'queryContent', value: { syntax: 1, text } },
      parameters: Object.fromEntries(Object.entries(parameters).map(
        ([name, v]) => [name, { type: v.type.encode(), value: v.encode() }])) })) {
      assert.equal(part.status, 400000, JSON.stringify(part.issues));
      parts.push(part);
    }
    return parts;
  } finally {
    await client.deleteSession({ sessionId: session.sessionId });
    attach.abort();
    await iterator.next().catch(() => {});
  }
}

// Every supported type: [column, YQL type, parameter value (row 1), literal (row 2)].
const U8 = (s) => new TextEncoder().encode(s);
const DEC_MAX = 9999999999999999999999n;  // Decimal(22,9) 9999999999999.999999999, unscaled
const columns = [
  ['b', 'Bool', new P.Bool(true), 'false'],
  ['i8', 'Int8', new P.Int8(127), 'Int8("-128")'],
  ['u8', 'Uint8', new P.Uint8(255), '0ut'],
  ['i16', 'Int16', new P.Int16(32767), 'Int16("-32768")'],
  ['u16', 'Uint16', new P.Uint16(65535), '0us'],
  ['i32', 'Int32', new P.Int32(2147483647), '-2147483648'],
  ['u32', 'Uint32', new P.Uint32(4294967295), '0u'],
  ['i64', 'Int64', new P.Int64(9223372036854775807n), 'Int64("-9223372036854775808")'],
  ['u64', 'Uint64', new P.Uint64(18446744073709551615n), 'Uint64("18446744073709551614")'],
  ['f', 'Float', new P.Float(3.4028234663852886e38), '-1.5f'],
  ['d', 'Double', new P.Double(1.7976931348623157e308), '-2.5e-300'],
  // The SDK declares a decimal parameter as a bare `Decimal`, which YDB refuses: row 1's value goes
  // through the raw query service with its type in full (below), row 2's is a literal.
  ['dec', 'Decimal(22,9)', null, 'Decimal("-9999999999999.999999999", 22, 9)'],
  ['dy', 'DyNumber', raw({ case: 'typeId', value: Type_PrimitiveTypeId.DYNUMBER },
    { value: { case: 'textValue', value: '.125e3' } }), 'DyNumber("-1.5")'],
  ['s', 'String', new P.Bytes(U8('bytes\u0000\u00ff')), '"text as bytes"'],
  ['u', 'Utf8', new P.Utf8('Grüße, 世界'), '"it\'s"u'],
  ['j', 'Json', new P.Json('{"a":[1,2]}'), 'Json(@@{"b":null}@@)'],
  ['jd', 'JsonDocument', new P.JsonDocument('{"c":true}'), 'JsonDocument("[]")'],
  ['y', 'Yson', new P.Yson(U8('{a=1}')), 'Yson("[1;2]")'],
  ['uu', 'Uuid', new P.Uuid('00112233-4455-6677-8899-aabbccddeeff'),
    'Uuid("ffffffff-ffff-ffff-ffff-ffffffffffff")'],
  ['da', 'Date', new P.Date(new Date('2105-12-31T00:00:00Z')), 'Date("1970-01-01")'],
  ['dt', 'Datetime', new P.Datetime(new Date('2105-12-31T23:59:59Z')),
    'Datetime("1970-01-01T00:00:00Z")'],
  ['ts', 'Timestamp', raw({ case: 'typeId', value: Type_PrimitiveTypeId.TIMESTAMP },
    { value: { case: 'uint64Value', value: 4291747199999999n } }),
    'Timestamp("1970-01-01T00:00:00.000001Z")'],
  ['iv', 'Interval', new P.Interval(-1500000), 'Interval("P49672DT23H59M59.999999S")'],
  ['tzd', 'TzDate', new P.TzDate(new Date('2020-09-22T00:00:00Z')), 'TzDate("2020-09-22,Europe/Moscow")'],
  ['tzdt', 'TzDatetime', raw({ case: 'typeId', value: Type_PrimitiveTypeId.TZ_DATETIME },
    { value: { case: 'textValue', value: '2020-09-22T15:00:00,Europe/Moscow' } }),
    'TzDatetime("2020-09-22T15:00:00,Europe/Moscow")'],
  ['tzts', 'TzTimestamp', raw({ case: 'typeId', value: Type_PrimitiveTypeId.TZ_TIMESTAMP },
    { value: { case: 'textValue', value: '2020-09-22T15:00:00.123456,Europe/Moscow' } }),
    'TzTimestamp("2020-09-22T15:00:00.000001,Europe/Moscow")'],
  // The SDK cannot print the wide types into DECLARE lines: literals only, row 1 maximum.
  ['d32', 'Date32', null, 'Date32("-144169-01-01")', 'Date32("148107-12-31")'],
  ['dt64', 'Datetime64', null, 'Datetime64("-144169-01-01T00:00:00Z")',
    'Datetime64("148107-12-31T23:59:59Z")'],
  ['ts64', 'Timestamp64', null, 'Timestamp64("-144169-01-01T00:00:00.000000Z")',
    'Timestamp64("148107-12-31T23:59:59.999999Z")'],
  ['iv64', 'Interval64', null, 'Interval64("-PT1S")', 'Interval64("P106751616DT23H59M59.999999S")'],
];

const { child, endpoint } = await startServer();
const credentials = new StaticCredentialsProvider({ username: USER, password: PASSWORD }, endpoint);
const driver = new Driver(`${endpoint}/local`, { credentialsProvider: credentials });
const sql = query(driver);

try {
  await step('wrong password is refused', async () => {
    const wrong = new StaticCredentialsProvider({ username: USER, password: 'wrong' }, endpoint);
    await assert.rejects(wrong.getToken(true, AbortSignal.timeout(10_000)));
  });

  await step('calls without a token are refused', async () => {
    const anonymous = new Driver(`${endpoint}/local`, { 'ydb.sdk.ready_timeout_ms': 5_000 });
    try {
      await assert.rejects(anonymous.ready(AbortSignal.timeout(8_000)));
    } finally {
      anonymous.close();
    }
  });

  await step('login, discovery and a first query', async () => {
    await driver.ready(AbortSignal.timeout(20_000));
    const [[row]] = await sql`SELECT 1 AS one, COUNT(*) AS n FROM \`conformance/big\``;
    assert.deepEqual(row, { one: 1, n: BigInt(BIG_ROWS) });
  });

  await step('create a table with every supported type', async () => {
    const defs = columns.map(([name, type]) => `${name} ${type}`).join(', ');
    await sql`CREATE TABLE ${sql.identifier('conformance/all_types')} (id Int32 NOT NULL, req Int64 NOT NULL, ${sql.unsafe(defs)}, PRIMARY KEY (id))`;
  });

  await step('upsert extremes as parameters and as literals, and NULLs', async () => {
    const paramCols = columns.filter((c) => c[2] !== null);
    const names = ['id', 'req', ...paramCols.map((c) => c[0])].join(', ');
    const values = [new P.Int32(1), new P.Int64(1n), ...paramCols.map((c) => c[2])];
    const placeholders = values.map((_, i) => `$p${i}`);
    let q = sql(`UPSERT INTO \`conformance/all_types\` (${names}) VALUES (${placeholders.join(', ')})`);
    values.forEach((v, i) => { q = q.parameter(`p${i}`, v); });
    await q;
    // Row 1's wide columns (no SDK parameter form) as literals, its decimal as a parameter.
    await sql`UPDATE \`conformance/all_types\` SET ${sql.unsafe(columns.filter((c) => c[4]).map((c) => `${c[0]} = ${c[4]}`).join(', '))} WHERE id = 1`;
    const dec = raw({ case: 'decimalType', value: { precision: 22, scale: 9 } },
      { value: { case: 'low128', value: DEC_MAX & ((1n << 64n) - 1n) }, high128: DEC_MAX >> 64n });
    await rawParts(driver, 'DECLARE $dec AS Decimal(22,9);\n' +
      'UPDATE `conformance/all_types` SET dec = $dec WHERE id = 1', { $dec: dec });
    await assert.rejects(rawParts(driver, 'DECLARE $dec AS Decimal;\n' +
      'UPDATE `conformance/all_types` SET dec = $dec WHERE id = 1', { $dec: dec }),
      /unsupported type 'Decimal'/);
    const literals = columns.map((c) => c[3]).join(', ');
    await sql`UPSERT INTO \`conformance/all_types\` (id, req, ${sql.unsafe(columns.map((c) => c[0]).join(', '))}) VALUES (2, -1, ${sql.unsafe(literals)})`;
    const nulls = columns.filter((c) => c[2] !== null).map((c) => new Optional(null, c[2].type));
    let n = sql(`UPSERT INTO \`conformance/all_types\` (id, req, ${paramCols.map((c) => c[0]).join(', ')}) VALUES (3, 0, ${nulls.map((_, i) => `$n${i}`).join(', ')})`);
    nulls.forEach((v, i) => { n = n.parameter(`n${i}`, v); });
    await n;
  });

  await step('column types come back as declared', async () => {
    const parts = await rawParts(driver, 'SELECT * FROM `conformance/all_types` ORDER BY id');
    const cols = parts[0].resultSet.columns.map((c) => [c.name, typeText(c.type)]);
    const expected = [['id', 'Int32'], ['req', 'Int64'],
      ...columns.map(([name, type]) => [name, `Optional<${type}>`])];
    assert.deepEqual(cols, expected);
  });

  await step('values decoded by the SDK match what was written', async () => {
    const [rows] = await sql`SELECT id, b, i8, u8, i16, u16, i32, u32, i64, u64, f, d, s, u, j, jd, y, uu, da, dt, ts, tzd, tzdt, tzts FROM \`conformance/all_types\` ORDER BY id`;
    assert.equal(rows.length, 3);
    const [max, min, empty] = rows;
    assert.deepEqual(
      [max.b, max.i8, max.u8, max.i16, max.u16, max.i32, max.u32, max.i64, max.u64, max.f, max.d],
      [true, 127, 255, 32767, 65535, 2147483647, 4294967295, 9223372036854775807n,
       18446744073709551615n, 3.4028234663852886e38, 1.7976931348623157e308]);
    assert.deepEqual(
      [min.b, min.i8, min.u8, min.i16, min.u16, min.i32, min.u32, min.i64, min.u64, min.f, min.d],
      [false, -128, 0, -32768, 0, -2147483648, 0, -9223372036854775808n, 18446744073709551614n,
       -1.5, -2.5e-300]);
    assert.deepEqual(Buffer.from(max.s), Buffer.from('bytes\u0000\u00ff'));
    assert.equal(Buffer.from(min.s).toString(), 'text as bytes');
    assert.equal(max.u, 'Grüße, 世界');
    assert.equal(min.u, "it's");
    assert.deepEqual([max.j, min.j, max.jd, min.jd], [{ a: [1, 2] }, { b: null }, { c: true }, []]);
    assert.equal(Buffer.from(max.y).toString(), '{a=1}');
    assert.equal(Buffer.from(min.y).toString(), '[1;2]');
    assert.equal(max.uu, '00112233-4455-6677-8899-aabbccddeeff');
    assert.equal(min.uu, 'ffffffff-ffff-ffff-ffff-ffffffffffff');
    assert.equal(max.da.toISOString(), '2105-12-31T00:00:00.000Z');
    assert.equal(min.da.getTime(), 0);
    assert.equal(max.dt.toISOString(), '2105-12-31T23:59:59.000Z');
    assert.equal(min.dt.getTime(), 0);
    assert.equal(max.ts.toISOString(), '2105-12-31T23:59:59.999Z');
    assert.equal(String(min.tzd).length > 0, true);
    for (const key of Object.keys(empty)) {
      if (key !== 'id') assert.equal(empty[key], null, `column ${key} of the NULL row`);
    }
  });

  await step('Decimal, Interval, DyNumber, Tz and wide date types through raw values', async () => {
    const [rows] = await sql`SELECT dec, dy, iv, ts, tzdt, tzts, d32, dt64, ts64, iv64 FROM \`conformance/all_types\` ORDER BY id`.raw();
    const v = (row, key) => row[key].value;
    const [max, min, empty] = rows;
    const int128 = (x) => BigInt.asIntN(128, (x.high128 << 64n) | x.value.value);
    assert.equal(int128(max.dec), 9999999999999999999999n);
    assert.equal(int128(min.dec), -9999999999999999999999n);
    assert.deepEqual(v(max, 'dy'), { case: 'textValue', value: '.125e3' });
    assert.deepEqual(v(min, 'dy'), { case: 'textValue', value: '-1.5' });
    assert.deepEqual(v(max, 'iv'), { case: 'int64Value', value: -1500000n });
    assert.deepEqual(v(min, 'iv'), { case: 'int64Value', value: 4291747199999999n });
    assert.deepEqual(v(max, 'ts'), { case: 'uint64Value', value: 4291747199999999n });
    assert.deepEqual(v(min, 'ts'), { case: 'uint64Value', value: 1n });
    assert.deepEqual(v(max, 'tzdt'), { case: 'textValue', value: '2020-09-22T15:00:00,Europe/Moscow' });
    assert.deepEqual(v(min, 'tzts'), { case: 'textValue', value: '2020-09-22T15:00:00.000001,Europe/Moscow' });
    assert.deepEqual(v(max, 'd32'), { case: 'int32Value', value: 53375807 });
    assert.deepEqual(v(min, 'd32'), { case: 'int32Value', value: -53375809 });
    assert.deepEqual(v(max, 'dt64'), { case: 'int64Value', value: 4611669811199n });
    assert.deepEqual(v(min, 'dt64'), { case: 'int64Value', value: -4611669897600n });
    assert.deepEqual(v(max, 'ts64'), { case: 'int64Value', value: 4611669811199999999n });
    assert.deepEqual(v(min, 'ts64'), { case: 'int64Value', value: -4611669897600000000n });
    assert.deepEqual(v(max, 'iv64'), { case: 'int64Value', value: 9223339708799999999n });
    assert.deepEqual(v(min, 'iv64'), { case: 'int64Value', value: -1000000n });
    for (const key of Object.keys(empty)) {
      assert.equal(empty[key].value.case, 'nullFlagValue', `column ${key} of the NULL row`);
    }
  });

  await step('NaN and infinities written as parameters and literals read back as such', async () => {
    await sql`CREATE TABLE ${sql.identifier('conformance/specials')} (id Int32 NOT NULL, f Float, d Double, f_req Float NOT NULL, d_req Double NOT NULL, PRIMARY KEY (id))`;
    const specials = [['nan', NaN], ['inf', Infinity], ['-inf', -Infinity]];
    for (const [i, [text, value]] of specials.entries()) {
      // The SDK sends a plain JavaScript number that is not an integer as a Double.
      await sql`UPSERT INTO \`conformance/specials\` (id, f, d, f_req, d_req) VALUES (${i + 1}, ${new P.Float(value)}, ${value}, ${new P.Float(value)}, ${value})`;
      const literal = sql.unsafe(`"${text}"`);
      await sql`UPSERT INTO \`conformance/specials\` (id, f, d, f_req, d_req) VALUES (${i + 11}, CAST(${literal} AS Float), CAST(${literal} AS Double), Float(${literal}), Double(${literal}))`;
    }
    await sql`UPSERT INTO \`conformance/specials\` (id, f, d, f_req, d_req) VALUES (21, ${new Optional(null, new P.Float(0).type)}, ${new Optional(null, new P.Double(0).type)}, 0.5f, -0.5)`;
    const [rows] = await sql`SELECT id, f, d, f_req, d_req FROM \`conformance/specials\` ORDER BY id`;
    const expected = [];
    for (const offset of [1, 11]) {
      specials.forEach(([, value], i) => expected.push([i + offset, value, value, value, value]));
    }
    expected.push([21, null, null, 0.5, -0.5]);
    // Strict deep equality compares with Object.is: NaN equals NaN, infinities keep their sign.
    assert.deepEqual(rows.map((r) => [r.id, r.f, r.d, r.f_req, r.d_req]), expected);
    const [negative] = await sql`SELECT id FROM \`conformance/specials\` WHERE d = ${-Infinity} ORDER BY id`;
    assert.deepEqual(negative.map((r) => r.id), [3, 13]);
  });

  await step('parameters filter rows', async () => {
    const [rows] = await sql`SELECT id FROM \`conformance/all_types\` WHERE u64 = ${new P.Uint64(18446744073709551614n)} OR i32 = ${2147483647}`;
    assert.deepEqual(rows.map((r) => r.id).sort(), [1, 2]);
  });

  await step('expression types: COUNT, SUM of Int32, MEDIAN', async () => {
    const parts = await rawParts(driver,
      'SELECT COUNT(*), SUM(i32) AS total, MEDIAN(d) AS med, MAX(u) FROM `conformance/all_types`');
    const cols = parts[0].resultSet.columns.map((c) => [c.name, typeText(c.type)]);
    assert.deepEqual(cols, [['column0', 'Uint64'], ['total', 'Optional<Int64>'],
      ['med', 'Optional<Double>'], ['column3', 'Optional<Utf8>']]);
  });

  await step('a query with two result sets', async () => {
    const [first, second] = await sql`SELECT id FROM \`conformance/all_types\` ORDER BY id; SELECT "x"u AS x, 2 AS two`;
    assert.deepEqual(first.map((r) => r.id), [1, 2, 3]);
    assert.deepEqual(second, [{ x: 'x', two: 2 }]);
  });

  await step('a large result arrives in several parts', async () => {
    const [rows] = await sql`SELECT id, name FROM \`conformance/big\` ORDER BY id`;
    assert.equal(rows.length, BIG_ROWS);
    rows.forEach((row, i) => assert.equal(row.id, BigInt(i + 1)));
    const parts = await rawParts(driver, 'SELECT id FROM `conformance/big`');
    assert.equal(parts.length, Math.ceil(BIG_ROWS / PART_ROWS));
    assert.ok(parts.every((p) => p.resultSet.columns.length === 1 && p.resultSetIndex === 0n));
  });

  await step('unknown tables are SCHEME_ERROR, bad syntax GENERIC_ERROR', async () => {
    await assert.rejects(async () => sql`SELECT * FROM \`no/such/table\``, (e) => e.code === 400070);
    await assert.rejects(async () => sql`SELEKT 1`, (e) => e.code === 400080 || e.code === 400010);
  });
} finally {
  closing = true;
  await sql[Symbol.asyncDispose]();
  driver.close();
  child.kill('SIGTERM');
  await once(child, 'exit');
  clearTimeout(watchdog);
}
console.log(`conformance: ${results.length} passed`);
