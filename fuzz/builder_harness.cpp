/*
 * Turns bytes into rule groups, sends them through conversion, building and rendering, and reads
 * the resulting SQL back to see that input stayed inside its quotes. Reader draws a whole case
 * from one byte cursor, so the order of its draws is part of what an input means. CheckCase runs
 * the case, lets CheckQuoting lex the SQL into names, texts and an unquoted remainder, and
 * compares these with the sets that Expected gathers from the converted rules.
 * RegisterFuzzDialects has to run before the first CheckCase.
 */
#include "fuzz/builder_harness.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <set>
#include <string_view>

#include "base/hex.h"
#include "internal/ruzovezu-vod/builder/dialect.h"
#include "zeduve/cache-connector/builder/aggregate.h"
#include "zeduve/cache-connector/builder/filters.h"

namespace fuzz {
namespace {

namespace json = boost::json;
namespace builder = zeduve::cache_connector::builder;
namespace common = zeduve::cache_connector::common;
namespace types = zeduve::tools::types;
using namespace std::string_view_literals;

// Bytes that matter to quoting come first, so that small inputs reach them.
constexpr std::string_view kAlphabet = "'`\"\\\n\r\t\0.?%_,();-/* abAB01xZ"sv;

// Whole texts that single random characters would rarely spell: dotted names, date shapes
// (2024-02-30 is no real day), text that looks like an escape, and a three-byte UTF-8 character
// cut after two bytes.
constexpr std::array<std::string_view, 24> kWords = {
    "or",
    "OR",
    "and",
    "a.b",
    "a.b.c",
    "x.y.z.w",
    "2024-01-31",
    "2024-02-30",
    "2024-01-31T10:00",
    "2024-01-31T10:00:00.000Z",
    "\\'",
    "\\`",
    "''",
    "``",
    "--",
    "/*",
    "é",
    "\xe2\x82",
    "\xff",
    "?",
    "t1",
    "shop/orders",
    "\\",
    "\\x41",
};

// The empty text, the lower-case eq, EQ with a trailing space and BETWEEN differ from the 24 names
// before them. The repeats after them only raise the odds: IN is drawn about twice in 33.
constexpr std::array<std::string_view, 33> kActions = {
    "EQ",         "NEQ",         "GT",           "GTE",           "LT",       "LTE",
    "IN",         "NIN",         "LIKE",         "NLIKE",         "LIKE_I",   "NLIKE_I",
    "START_LIKE", "NSTART_LIKE", "START_LIKE_I", "NSTART_LIKE_I", "END_LIKE", "NEND_LIKE",
    "END_LIKE_I", "NEND_LIKE_I", "RANGE",        "DATE_RANGE",    "NRANGE",   "NDATE_RANGE",
    "",           "eq",          "EQ ",          "BETWEEN",       "IN",       "EQ",
    "LIKE",       "NIN",         "RANGE",
};

// The empty name fills three of the twelve slots, so about a quarter of the picks ask for no
// function.
constexpr std::array<std::string_view, 12> kFunctions = {
    "", "GROUP", "SUM", "AVG", "MIN", "COUNT", "MEDIAN", "COUNT_DISTINCT", "FIRST", "x_1", "", "",
};

constexpr std::array<std::string_view, 7> kJoinTypes = {
    "INNER", "LEFT", "RIGHT OUTER", "FULL", "left", "CROSS", "",
};

// Repetition gives ydb about three draws in seven. Its output goes through the most checks,
// because CheckQuoting reads backtick SQL twice.
constexpr std::array<std::string_view, 7> kDialects = {
    "ydb", "ydb", "ydb", "default", "mysql", "sqlserver", "clickhouse",
};

// A cursor over the input from which each random decision takes its bytes. Adding, removing or
// reordering a draw changes what all later bytes mean, and so what a saved input decodes to. The
// span does not own the bytes, which must outlive the reader.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  // Past the end this gives 0 for good, which winds a case down: OneIn becomes true, loop counts
  // become 0, Value gives null and Text gives the first word, "or". Decoding therefore ends on
  // input of any length.
  uint8_t Byte() { return pos_ < data_.size() ? data_[pos_++] : 0; }
  // Uses one byte, so n must be 1 to 256 for each result to be reachable, and low results are
  // slightly favoured when n does not divide 256.
  size_t Below(size_t n) { return Byte() % n; }
  bool OneIn(size_t n) { return Below(n) == 0; }

  template <size_t N>
  std::string Pick(const std::array<std::string_view, N>& items) {
    return std::string(items[Below(N)]);
  }

  std::string Text() {
    if (OneIn(4)) return Pick(kWords);
    // Empty names are refused when rendering; kept rare so that most cases get that far.
    if (OneIn(24)) return "";
    std::string out;
    for (size_t n = 1 + Below(8); n > 0; --n) {
      // Bytes below 0x80 wrap around the 28 characters of the alphabet: 1 and 29 both give a
      // backtick, since 29 % 28 is 1.
      const uint8_t b = Byte();
      // High bytes are kept raw: they make broken and valid UTF-8 alike.
      out += b < 0x80 ? kAlphabet[b % kAlphabet.size()] : static_cast<char>(b);
    }
    return out;
  }

  // Four shapes: whole numbers from -128 to 127, eighths up to 31.875, large values up to
  // 255000000.5 that keep a fraction, and raw bit patterns that include NaN and the infinities.
  double Number() {
    switch (Below(4)) {
      case 0:
        return static_cast<double>(static_cast<int8_t>(Byte()));
      case 1:
        return static_cast<double>(Byte()) / 8.0;
      case 2:
        return 1e6 * Byte() + 0.5;
      default: {
        uint64_t bits = 0;
        // The first byte read becomes the most significant. Input that ends after 7F F0 therefore
        // gives positive infinity, as the missing bytes count as 0.
        for (int i = 0; i < 8; ++i) bits = bits << 8 | Byte();
        return std::bit_cast<double>(bits);
      }
    }
  }

  // Arrays stop nesting at depth 3, where they stay empty. Objects may go deeper, but each level
  // uses up at least one byte and an exhausted reader gives null, so the recursion is bounded by
  // the input's length.
  json::value Value(int depth) {
    switch (Below(8)) {
      case 0:
        return nullptr;
      case 1:
        return OneIn(2);
      case 2:
        return Number();
      case 3:
      case 4:
        return json::value(Text());
      case 5: {
        json::array array;
        if (depth < 3) {
          for (size_t n = Below(4); n > 0; --n) array.push_back(Value(depth + 1));
        }
        return array;
      }
      case 6: {
        // Objects are refused at rendering, so only about one value in 48 is one; otherwise most
        // cases would end there.
        if (!OneIn(6)) return json::value(Pick(kWords));
        json::object object;
        // In an assignment C++ evaluates the right side first, so the value's bytes are read
        // before the key's.
        object[Text()] = Value(depth + 1);
        return object;
      }
      default:
        return json::value(Pick(kWords));
    }
  }

  // Children are added down to depth 3, giving at most four levels counting the filter in the rule
  // itself. Each filter's value starts its own nesting count at 0.
  types::RuleFilter Filter(int depth) {
    types::RuleFilter filter;
    filter.Name = Text();
    filter.Action = OneIn(8) ? Text() : Pick(kActions);
    filter.Value = Value(0);
    // About a third are "or", two ninths a random text and the rest empty.
    filter.Logical = OneIn(3) ? "or" : OneIn(3) ? Text() : "";
    filter.GroupUid = OneIn(4) ? Text() : "";
    if (depth < 3 && OneIn(4)) {
      for (size_t n = Below(4); n > 0; --n) filter.Child.push_back(Filter(depth + 1));
    }
    return filter;
  }

  // Gives 0 to max entries, max included.
  std::vector<std::string> Texts(size_t max) {
    std::vector<std::string> out;
    for (size_t n = Below(max + 1); n > 0; --n) out.push_back(Text());
    return out;
  }

  // Half the draws leave the number unset, a quarter fall between -3 and 26, around the zero and
  // negative edge, and a quarter are any 64-bit pattern, the most negative number included.
  std::optional<int64_t> Integer() {
    if (OneIn(2)) return std::nullopt;
    if (OneIn(2)) return static_cast<int64_t>(Below(30)) - 3;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | Byte();
    return static_cast<int64_t>(bits);
  }

  types::Rule Rule() {
    types::Rule rule;
    // No segments make an empty table name, refused when rendering; kept rare.
    rule.TableName = OneIn(12) ? std::vector<std::string>{} : std::vector<std::string>{Text()};
    // Runs even when the draw above gave no segments, so a name can have zero, one or two.
    if (OneIn(3)) rule.TableName.push_back(Text());
    // The four join members are drawn independently, so a join may be complete, partial or absent.
    // An unset member is a different case from one set to an empty text.
    if (!OneIn(3)) rule.ForeignKey = Text();
    if (!OneIn(3)) rule.JoinTable = Texts(2);
    if (!OneIn(3)) rule.JoinColumn = Text();
    if (!OneIn(3)) rule.JoinType = OneIn(4) ? Text() : Pick(kJoinTypes);
    rule.Group = Texts(2);
    for (size_t n = Below(4); n > 0; --n) {
      // Braces evaluate their members in written order, so name, alias and function take their
      // bytes in that sequence.
      rule.Column.push_back({.Name = Text(),
                             .As = OneIn(2) ? Text() : "",
                             .Fun = OneIn(10) ? Text() : Pick(kFunctions)});
    }
    for (size_t n = Below(3); n > 0; --n) {
      rule.Sort.push_back({.Name = Text(), .Direction = static_cast<int64_t>(Below(4)) - 1});
    }
    for (size_t n = Below(4); n > 0; --n) rule.Filter.push_back(Filter(0));
    if (OneIn(4)) rule.Select = Texts(2);
    rule.Limit = Integer();
    rule.Offset = Integer();
    return rule;
  }

  // Three rules in four keep the default extras, which set no alias, qualifier, aggregate or
  // replacement value.
  BuilderExtras Extras() {
    BuilderExtras extras;
    if (!OneIn(4)) return extras;
    if (OneIn(2)) extras.alias = Text();
    if (OneIn(2)) extras.filter_table = Text();
    if (OneIn(2)) extras.agg_fn = OneIn(2) ? Pick(kFunctions) : Text();
    switch (Below(4)) {
      case 0:
        extras.value = common::Date{Text()};
        break;
      case 1:
        extras.value = common::TextList{Texts(3)};
        break;
      case 2:
        // A pair of well-formed dates, each with or without a time, so that mixed precisions
        // occur; random texts would hardly ever give a usable range.
        extras.value =
            common::TextList{{std::string(OneIn(2) ? "2024-01-31" : "2024-01-31T10:00"),
                              std::string(OneIn(2) ? "2024-12-31" : "2024-12-31T00:00")}};
        break;
      default:
        break;
    }
    return extras;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Keeps empty parts: "a..b" gives "a", "" and "b", and an empty text gives one empty part, so the
// result is never an empty list.
std::vector<std::string> splitDots(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

std::string joinDots(const std::vector<std::string>& parts) {
  return fmt::format("{}", fmt::join(parts, "."));
}

// Everything that may legitimately appear inside a quoted part of the output.
struct Expected {
  // Names accepted in each case although no rule supplies them. A new helper name in the builder's
  // output has to be added here, or CheckCase reports it.
  std::set<std::string> identifiers = {"t1",           "median_table", "ranked", "median",
                                       "median_value", "bottom_half",  "value",  "row_num"};
  std::set<std::string> texts;
  // Compared whole and by case, which is why both MEDIAN and median are listed. The word parse
  // comes from the date expression that CheckCase passes as an option; rule() adds the function
  // names of the case.
  std::set<std::string> words = {
      "SELECT",
      "FROM",
      "WHERE",
      "GROUP",
      "BY",
      "ORDER",
      "LIMIT",
      "OFFSET",
      "AS",
      "ASC",
      "DESC",
      "AND",
      "OR",
      "ON",
      "JOIN",
      "INNER",
      "LEFT",
      "RIGHT",
      "FULL",
      "OUTER",
      "IS",
      "NOT",
      "NULL",
      "TRUE",
      "FALSE",
      "IN",
      "LIKE",
      "ILIKE",
      "CAST",
      "TEXT",
      "DATE",
      "COUNT",
      "DISTINCT",
      "MEDIAN",
      "median",
      "APPROXIMATE_MEDIAN",
      "PERCENTILE_CONT",
      "WITHIN",
      "AVG",
      "MAX",
      "TOP",
      "PERCENT",
      "value",
      "ROW_NUMBER",
      "OVER",
      "row_num",
      "total_count",
      "FLOOR",
      "CEIL",
      "parse",
  };

  // A name as the builder may write it: whole, or split at its dots.
  void ref(const std::string& text) {
    // For "a.b" this accepts "a.b", "a" and "b".
    identifiers.insert(text);
    for (auto& part : splitDots(text)) identifiers.insert(std::move(part));
  }

  // Collects the texts a value may turn into. Array members are visited one by one, since each can
  // become a literal of its own; a number or boolean adds only the patterns below.
  void value(const common::Value& v) {
    if (const auto* j = std::get_if<json::value>(&v)) {
      if (j->is_string()) texts.insert(std::string(j->get_string()));
      if (j->is_array()) {
        for (const auto& member : j->get_array()) value(common::Value(member));
      }
    } else if (const auto* list = std::get_if<common::TextList>(&v)) {
      texts.insert(list->items.begin(), list->items.end());
    } else {
      // std::get throws when the variant holds something else, so a further alternative of Value
      // needs a branch of its own here.
      texts.insert(std::get<common::Date>(v).text);
    }
    // The wildcard forms of a LIKE pattern: for ab they are %ab%, ab% and %ab.
    const std::string text = builder::ValueText(v);
    texts.insert({"%" + text + "%", text + "%", "%" + text});
  }

  void filters(const std::vector<common::RuleFilter>& list) {
    for (const auto& filter : list) {
      // With no table name and a filter named x this passes ".x", and the split at the dot
      // supplies the bare x.
      ref(filter.TableName + "." + filter.Name);
      value(filter.Value);
      filters(filter.Child);
    }
  }

  // Must see the rules after conversion and after the extras were applied, or an alias or replaced
  // value would be reported as foreign to the input.
  void rule(const common::Rule& r) {
    const std::string table = joinDots(r.TableName);
    const std::string qualifier = r.Alias.empty() ? table : r.Alias;
    ref(table);
    ref(qualifier);
    // "ydb" writes every segment of a table path, and a join's key columns, as one name each.
    identifiers.insert(r.TableName.begin(), r.TableName.end());
    if (r.JoinTable) identifiers.insert(r.JoinTable->begin(), r.JoinTable->end());
    if (r.ForeignKey) identifiers.insert(*r.ForeignKey);
    if (r.JoinColumn) identifiers.insert(*r.JoinColumn);
    if (r.ForeignKey) ref(r.TableName.empty() ? *r.ForeignKey : table + "." + *r.ForeignKey);
    if (r.JoinTable && r.JoinColumn) {
      // The join column follows the segments of its table: shop and orders with the column id give
      // "shop.orders.id".
      std::vector<std::string> other = *r.JoinTable;
      other.push_back(*r.JoinColumn);
      ref(joinDots(other));
    }
    for (const auto& column : r.Column) {
      ref(column.Name);
      ref(qualifier + "." + column.Name);
      ref(table + "." + column.Name);
      ref("median_table." + column.Name);
      ref(column.As);
      // A function name is written outside the quotes, so it belongs to the words. Names that must
      // be refused do not get this far, because CheckCase returns before filling Expected.
      if (!column.Fun.empty()) words.insert(column.Fun);
    }
    for (const auto& group : r.Group) {
      ref(table + "." + group);
      ref(group);
    }
    for (const auto& sort : r.Sort) ref(sort.Name);
    for (const auto& selected : r.Select) ref(selected);
    filters(r.Filter);
  }
};

// Checks structure only: the lead byte fixes the length and the bytes after it must have the form
// 10xxxxxx. Code point values are not examined.
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // E2 shifted right by 4 is E, so three bytes are due. A stray continuation byte such as 82
    // matches no pattern and gives 0.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Plain ASCII ranges do not depend on the locale and hold for negative char values. Bytes from
// 0x80 up are not word characters, so checkResidue reports them when they stand outside quotes.
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

enum class Lexing {
  // What our YDB output must satisfy, read as YQL reads it: backtick names with doubled
  // backticks, single-quoted texts where a doubled quote ends the text (YQL knows no doubling
  // there: \' is the quote), and only the backslash escapes we write.
  kYql,
  // A stricter reader of YQL that does not know doubled quotes in names either and takes any
  // character after a backslash: the output must still lex into closed quoted parts with a clean
  // remainder.
  kYqlWithoutDoubling,
  // Standard SQL: double-quoted names, single-quoted texts, doubled quotes, no escapes.
  kStandard,
};

// Returns an empty string or the first fault, with the lists filled up to that point. It appends
// to residue without clearing it, so callers pass a fresh string. Either list may be null.
std::string lex(const std::string& sql, Lexing mode, std::vector<std::string>* identifiers,
                std::vector<std::string>* texts, std::string& residue) {
  const bool yql = mode != Lexing::kStandard;
  const char name_quote = yql ? '`' : '"';
  for (size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c != name_quote && c != '\'') {
      if (yql && c == '"') return fmt::format("unquoted double quote at {}", i);
      residue += c;
      ++i;
      continue;
    }
    const size_t start = i++;
    std::string content;
    for (;;) {
      if (i >= sql.size()) return fmt::format("quoted part opened at {} never closes", start);
      const char ch = sql[i];
      if (ch == c) {
        // Decides whether two quotes in a row are one character or an end and a new start. In the
        // kYql reading, 'it''s' yields the two texts "it" and "s", so a text quoted by doubling
        // shows up as two literals the input may not contain.
        const bool doubling = mode == Lexing::kStandard || (mode == Lexing::kYql && c == '`');
        if (doubling && i + 1 < sql.size() && sql[i + 1] == c) {
          content += c;
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      // Where char is signed, a byte from 0x80 up would be negative and pass for a control byte
      // below 0x20; the cast prevents that.
      const auto byte = static_cast<unsigned char>(ch);
      if (yql && (byte < 0x20 || byte == 0x7F)) {
        return fmt::format("raw control byte {:#x} inside the quoted part at {}", byte, start);
      }
      if (!yql || ch != '\\') {
        content += ch;
        ++i;
        continue;
      }
      if (i + 1 >= sql.size()) return fmt::format("backslash at the end at {}", i);
      const char next = sql[i + 1];
      // The character is taken as it stands, so \n gives the letter n. That does no harm, since
      // CheckQuoting asks for no names or texts in this mode.
      if (mode == Lexing::kYqlWithoutDoubling) {
        content += next;
        i += 2;
        continue;
      }
      switch (next) {
        case '\\':
          content += '\\';
          break;
        case 'n':
          content += '\n';
          break;
        case 'r':
          content += '\r';
          break;
        case 't':
          content += '\t';
          break;
        case '\'':
          if (c != '\'') return fmt::format("unexpected escape \\' in a name at {}", i);
          content += '\'';
          break;
        case 'x': {
          // Both digits must lie inside the text. For \x41 the digits are 4 and 1, giving 65, the
          // letter A.
          const int high = i + 3 < sql.size() ? base::HexDigitValue(sql[i + 2]) : -1;
          const int low = i + 3 < sql.size() ? base::HexDigitValue(sql[i + 3]) : -1;
          if (high < 0 || low < 0) return fmt::format("bad \\x escape at {}", i);
          content += static_cast<char>(high * 16 + low);
          // Skips the two digits; the step after the switch skips the backslash and the x, four
          // characters in all.
          i += 2;
          break;
        }
        default:
          return fmt::format("unexpected escape \\{} at {}", next, i);
      }
      i += 2;
    }
    // The space keeps the neighbours of a quoted part apart: without it, the words on both sides
    // could merge, or two single minus signs could look like a comment.
    residue += ' ';
    if (c == '\'') {
      if (texts) texts->push_back(std::move(content));
    } else if (identifiers) {
      identifiers->push_back(std::move(content));
    }
  }
  return {};
}

// What stands outside the quotes: words, numbers, operators and punctuation only.
std::string checkResidue(const std::string& residue, const std::set<std::string>* words) {
  // The semicolon and the question mark are left out on purpose of the check: a statement
  // separator or an unfilled placeholder is reported.
  constexpr std::string_view kPunctuation = " \n\t(),.*=!<>+-/";
  // Minus, slash and star are allowed singly, so the pairs that open or close a comment need their
  // own search.
  for (std::string_view bad : {"--", "/*", "*/"}) {
    if (residue.find(bad) != std::string::npos) return fmt::format("{:?} outside quotes", bad);
  }
  for (size_t i = 0; i < residue.size();) {
    if (!isWordChar(residue[i])) {
      if (kPunctuation.find(residue[i]) == std::string_view::npos) {
        return fmt::format("character {:?} outside quotes", residue[i]);
      }
      ++i;
      continue;
    }
    size_t end = i;
    while (end < residue.size() && isWordChar(residue[end])) ++end;
    const std::string word = residue.substr(i, end - i);
    // Digits alone need no entry in the word list. 1.5 is read as 1 and 5 around a point, while
    // 1e6 counts as a word.
    const bool number = word.find_first_not_of("0123456789") == std::string::npos;
    if (!number && words != nullptr && !words->contains(word)) {
      return fmt::format("unexpected word {:?} outside quotes", word);
    }
    i = end;
  }
  return {};
}

}  // namespace

void RegisterFuzzDialects() {
  internal::ruzovezu_vod::builder::RegisterDialect();
  for (const char* name : {"mysql", "sqlserver", "clickhouse"}) {
    builder::sql::RegisterDialect(name, builder::sql::DefaultDialectOptions());
  }
}

// Empty input gives ydb with count and the date option on and no rules, because each draw is 0.
// CheckCase accepts that as an empty group refused at build.
FuzzCase DecodeCase(std::span<const uint8_t> data) {
  Reader reader(data);
  FuzzCase out;
  out.dialect = reader.Pick(kDialects);
  out.count = reader.OneIn(4);
  out.parse_date_expr = reader.OneIn(4);
  const size_t rules = reader.OneIn(16) ? 0 : 1 + reader.Below(3);
  for (size_t i = 0; i < rules; ++i) {
    out.rules.push_back(reader.Rule());
    out.extras.push_back(reader.Extras());
  }
  return out;
}

// Accepts any word outside the quotes, as it does not know the input; CheckCase repeats that part
// with a word list.
std::string CheckQuoting(const std::string& sql, bool backtick_names,
                         std::vector<std::string>* identifiers, std::vector<std::string>* texts) {
  std::string residue;
  if (auto err =
          lex(sql, backtick_names ? Lexing::kYql : Lexing::kStandard, identifiers, texts, residue);
      !err.empty()) {
    return err;
  }
  if (auto err = checkResidue(residue, nullptr); !err.empty()) return err;
  if (!backtick_names) return {};
  if (!validUtf8(sql)) return "the SQL text is not valid UTF-8";
  std::string lenient;
  // Read this way, a name with a doubled backtick is two adjacent names, each of which must still
  // close and leave a remainder that passes.
  if (auto err = lex(sql, Lexing::kYqlWithoutDoubling, nullptr, nullptr, lenient); !err.empty()) {
    return "read without doubled quotes: " + err;
  }
  if (auto err = checkResidue(lenient, nullptr); !err.empty()) {
    return "read without doubled quotes: " + err;
  }
  return {};
}

std::string CheckCase(const FuzzCase& fuzz_case, Outcome* outcome, std::string* sql_out) {
  Outcome ignored;
  if (outcome == nullptr) outcome = &ignored;
  *outcome = Outcome::kRefusedAtBuild;
  // The connector collapses table paths before it builds in "ydb"; other dialects get them as sent.
  std::vector<types::Rule> request = fuzz_case.rules;
  // Works on the copy, since the case is const and its rule count is still compared below.
  if (fuzz_case.dialect == "ydb") internal::ruzovezu_vod::builder::CollapseTablePaths(request);
  std::vector<common::Rule> rules = common::ReqRuleGroupToRuleGroup(request);
  // Extras are matched by index, so conversion has to keep one rule for each rule sent.
  if (rules.size() != fuzz_case.rules.size()) return "conversion changed the number of rules";
  for (size_t i = 0; i < rules.size() && i < fuzz_case.extras.size(); ++i) {
    const BuilderExtras& extras = fuzz_case.extras[i];
    common::Rule& rule = rules[i];
    rule.Alias = extras.alias;
    if (!rule.Filter.empty()) {
      rule.Filter.front().TableName = extras.filter_table;
      if (extras.value) rule.Filter.front().Value = *extras.value;
    }
    if (!rule.Sort.empty()) rule.Sort.front().AggFN = extras.agg_fn;
  }

  std::vector<builder::BuildOption> options;
  if (fuzz_case.parse_date_expr) options.push_back(builder::WithParseDateExpr("parse(?)"));
  auto select = fuzz_case.count ? builder::BuildAggregateCount(fuzz_case.dialect, rules, options)
                                : builder::BuildAggregate(fuzz_case.dialect, rules, options);

  // Works out independently which function names the builder must refuse: those with a character
  // other than ASCII letters, digits and underscore, or with a leading digit. So x_1 is fine,
  // while 1x is not. The empty name counts as special, which keeps fun[0] valid.
  bool refused_function = false;
  for (const auto& rule : rules) {
    for (const auto& column : rule.Column) {
      const std::string& fun = column.Fun;
      const bool special =
          fun.empty() || fun == "GROUP" || fun == "MEDIAN" || fun == "COUNT_DISTINCT";
      if (!special && (fun.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789_") != std::string::npos ||
                       (fun[0] >= '0' && fun[0] <= '9'))) {
        refused_function = true;
      }
    }
  }
  if (!select) {
    // A refusal holds only with its matching cause and error type; any other build failure is
    // reported. The two checks after this block cover the reverse, a build that should have been
    // refused.
    if (rules.empty() && base::Is(select.error(), builder::EmptyRuleGroupError())) return {};
    if (refused_function && base::As<builder::InvalidFunctionError>(select.error())) return {};
    return "unexpected build failure: " + select.error().Text();
  }
  if (rules.empty()) return "an empty rule group was built";
  if (refused_function) return "a function name that should be refused was accepted";

  auto sql = select->ToSQL();
  // Empty names, objects and non-finite numbers are refused at rendering; they are input faults.
  if (!sql) {
    *outcome = Outcome::kRefusedAtRender;
    return sql.error().Text().empty() ? "rendering failed without a text" : "";
  }
  *outcome = Outcome::kRendered;
  if (sql_out != nullptr) *sql_out = *sql;

  const bool backticks = select->dialect->name() == "ydb";
  std::vector<std::string> identifiers;
  std::vector<std::string> texts;
  if (auto err = CheckQuoting(*sql, backticks, &identifiers, &texts); !err.empty()) {
    return fmt::format("{}\nSQL: {:?}", err, *sql);
  }
  Expected expected;
  for (const auto& rule : rules) expected.rule(rule);
  // Checks one direction only: each quoted name must come from the input, but an input name
  // missing from the SQL is not reported.
  for (const auto& identifier : identifiers) {
    if (!expected.identifiers.contains(identifier)) {
      return fmt::format("quoted name {:?} is not a name of the input\nSQL: {:?}", identifier,
                         *sql);
    }
  }
  for (const auto& text : texts) {
    if (!expected.texts.contains(text)) {
      return fmt::format("text literal {:?} is not a text of the input\nSQL: {:?}", text, *sql);
    }
  }
  std::string residue;
  // CheckQuoting keeps its remainder to itself, so the text is lexed again. The result can be
  // ignored because the same reading has just succeeded.
  lex(*sql, backticks ? Lexing::kYql : Lexing::kStandard, nullptr, nullptr, residue);
  if (auto err = checkResidue(residue, &expected.words); !err.empty()) {
    return fmt::format("{}\nSQL: {:?}", err, *sql);
  }
  return {};
}

}  // namespace fuzz
