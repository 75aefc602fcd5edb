/*
 * Fills an engine with a small fixed dataset by running one YQL script through Engine::Execute,
 * the same path that other queries take. The script creates its four tables before it upserts rows
 * into them, and that order matters because the rows need their tables. LoadDemo passes back the
 * error of Execute, or nothing on success.
 */
#include "tools/ydb-lite/demo.h"

namespace tools::ydb_lite {

// The script is built at the first call and lives until the program ends, so callers may keep the
// reference.
const std::string& DemoScript() {
  // The raw literal ends at the first closing parenthesis followed directly by a double quote, so
  // the script must not contain that pair; quotes inside the @@ strings are fine. Some amounts
  // follow from the product prices, which should be kept in mind when editing: order 100 is 2 x
  // 49.99 = 99.98 and order 101 is 1 x 19.50. Order 104 has nothing but its key, which gives a row
  // with NULL in every nullable column.
  static const std::string script = R"(
CREATE TABLE `shop/customers` (
  id Uint64 NOT NULL, name Utf8 NOT NULL, email Utf8, country Utf8, vip Bool,
  birth_date Date, created_at Timestamp, profile Json, external_id Uuid,
  PRIMARY KEY (id));
CREATE TABLE `shop/products` (
  id Uint32 NOT NULL, title Utf8 NOT NULL, price Decimal(22,9), weight Float, rating Double,
  stock Int32, category String, attributes JsonDocument, meta Yson, score DyNumber,
  PRIMARY KEY (id));
CREATE TABLE `shop/orders` (
  id Uint64 NOT NULL, customer_id Uint64, product_id Uint32, quantity Int16, discount Int8,
  amount Decimal(22,9), status Utf8, region Utf8, ordered_at Datetime, delivered_in Interval,
  priority Uint8, channel Uint16, note String,
  PRIMARY KEY (id));
CREATE TABLE `shop/events` (
  id Int64 NOT NULL, order_id Uint64, kind Utf8, local_day TzDate, local_time TzDatetime,
  local_ts TzTimestamp, day32 Date32, at64 Datetime64, ts64 Timestamp64, span64 Interval64,
  PRIMARY KEY (id));
UPSERT INTO `shop/customers` (id, name, email, country, vip, birth_date, created_at, profile, external_id) VALUES
  (1, 'Alice', 'alice@example.com', 'DE', true, Date('1990-04-12'), Timestamp('2023-01-05T10:00:00.000000Z'), Json(@@{"tier":"gold"}@@), Uuid('00112233-4455-6677-8899-aabbccddeeff')),
  (2, 'Bob', NULL, 'FR', false, Date('1985-11-30'), Timestamp('2023-02-11T08:30:00.250000Z'), NULL, Uuid('123e4567-e89b-12d3-a456-426614174000')),
  (3, 'Chen', 'chen@example.com', NULL, NULL, NULL, Timestamp('2023-03-20T16:45:10.000001Z'), Json(@@{"tier":"silver"}@@), NULL),
  (4, 'Dana', 'dana@example.com', 'DE', true, Date('2001-01-01'), NULL, Json(@@{}@@), Uuid('ffffffff-ffff-ffff-ffff-ffffffffffff'));
UPSERT INTO `shop/products` (id, title, price, weight, rating, stock, category, attributes, meta, score) VALUES
  (10, 'Kettle', Decimal('49.990000000', 22, 9), 1.25f, 4.5, 120, 'kitchen', JsonDocument(@@{"color":"red"}@@), Yson('{a=1}'), DyNumber('1.5')),
  (11, 'Lamp', Decimal('19.500000000', 22, 9), 0.8f, 3.9, 0, 'home', NULL, NULL, DyNumber('20')),
  (12, 'Chair', NULL, NULL, NULL, -3, NULL, JsonDocument(@@{"legs":4}@@), Yson('[1;2]'), NULL);
UPSERT INTO `shop/orders` (id, customer_id, product_id, quantity, discount, amount, status, region, ordered_at, delivered_in, priority, channel, note) VALUES
  (100, 1, 10, 2, 5, Decimal('99.980000000', 22, 9), 'paid', 'north', Datetime('2024-01-02T03:04:05Z'), Interval('P2DT3H'), 1, 443, 'gift'),
  (101, 1, 11, 1, NULL, Decimal('19.500000000', 22, 9), 'paid', 'south', Datetime('2024-01-03T12:00:00Z'), Interval('PT36H'), 2, 80, NULL),
  (102, 2, 12, 4, 0, Decimal('0.000000000', 22, 9), 'cancelled', 'north', Datetime('2024-02-10T09:15:00Z'), NULL, NULL, NULL, 'refund'),
  (103, 3, 10, 1, -10, Decimal('44.991000000', 22, 9), 'new', NULL, Datetime('2024-03-01T00:00:00Z'), Interval('PT1.5S'), 3, 8080, NULL),
  (104, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
UPSERT INTO `shop/events` (id, order_id, kind, local_day, local_time, local_ts, day32, at64, ts64, span64) VALUES
  (1, 100, 'created', TzDate('2024-01-02,Europe/Berlin'), TzDatetime('2024-01-02T04:04:05,Europe/Berlin'), TzTimestamp('2024-01-02T04:04:05.123456,Europe/Berlin'), Date32('1900-01-01'), Datetime64('1950-06-01T00:00:00Z'), Timestamp64('2200-01-01T00:00:00.000001Z'), Interval64('-P1D')),
  (2, 101, 'shipped', NULL, NULL, NULL, NULL, NULL, NULL, NULL);
)";
  return script;
}

// Meant for an engine without these tables: the CREATE statements have no IF NOT EXISTS, so a
// second load ends with ALREADY_EXISTS.
std::optional<QueryError> LoadDemo(Engine& engine) {
  // Returning true matters even though nothing is kept, because Execute treats false as a
  // cancelled query.
  struct Discard final : ResultSink {
    bool OnPart(int64_t, Ydb::ResultSet&&) override { return true; }
  } sink;
  // The parameter map can be empty because the script declares none.
  return engine.Execute(DemoScript(), {}, sink, 1000);
}

}  // namespace tools::ydb_lite
