// Reads a whole table through the official YDB JavaScript SDK and prints the rate.
// Usage: node read_js.mjs <endpoint grpc://host:port> <table> <user> <password>
import { StaticCredentialsProvider } from '@ydbjs/auth/static';
import { Driver } from '@ydbjs/core';
import { query } from '@ydbjs/query';

const [endpoint, table, user, password] = process.argv.slice(2);
const driver = new Driver(`${endpoint}/local`, {
  credentialsProvider: new StaticCredentialsProvider({ username: user, password }, endpoint),
});
await driver.ready(AbortSignal.timeout(30_000));
const sql = query(driver);
const started = process.hrtime.bigint();
const cpuStarted = process.cpuUsage();
const [rows] = await sql`SELECT * FROM ${sql.identifier(table)}`;
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
const cpu = process.cpuUsage(cpuStarted);
console.log(`js_rows=${rows.length} js_seconds=${seconds.toFixed(3)} ` +
            `js_cpu_seconds=${((cpu.user + cpu.system) / 1e6).toFixed(3)}`);
await sql[Symbol.asyncDispose]();
driver.close();
process.exit(0);
