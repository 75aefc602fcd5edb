/*
 * Merges a configuration file and environment variables into a bound record, and renders that
 * record back as text. Loading turns the file into a tree with lower-cased keys, then picks one
 * value per field, environment before file, and hands it to the field's setter, which converts it
 * through the SettingTo functions. These accept text for every type, because environment values
 * and YAML scalars both arrive as strings. Rendering goes the other way: ToSettings builds a
 * nested map from the getters, and one of three writers prints it with sorted members. A record
 * must be bound before either direction has anything to work on.
 */
#include "zeduve/tools/config_embedding.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zeduve::tools {
namespace json = boost::json;
namespace detail {
namespace {

std::string kindName(const json::value& value) {
  switch (value.kind()) {
    case json::kind::object:
      return "an object";
    case json::kind::array:
      return "a list";
    default:
      return "a scalar";
  }
}

}  // namespace

// Decimal, or hexadecimal after "0x"; an optional sign.
bool parseIntegerText(std::string_view text, bool& negative, uint64_t& magnitude) {
  negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // The length check leaves a bare "0x" to the decimal parse, which stops at the x and fails;
  // "0x1F" becomes base 16 with "1F" left, giving 31.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Catches the empty text and a lone sign. The magnitude is not written on this path, so callers
  // must not read it after a false result.
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // The whole text has to be used up: "12ab" fails on the leftover, a second sign as in "--5"
  // fails at its first character, and a number above 64 bits fails through the error code.
  return ec == std::errc() && end == text.data() + text.size();
}

namespace {

// The setting as a sign and a magnitude, for both integer conversions.
base::Error toInteger(const json::value& value, bool& negative, uint64_t& magnitude) {
  negative = false;
  magnitude = 0;
  switch (value.kind()) {
    // Null counts as zero, like the empty text below, so a blank entry in the file replaces a
    // non-zero default with 0.
    case json::kind::null:
      return {};
    case json::kind::bool_:
      magnitude = value.get_bool() ? 1 : 0;
      return {};
    case json::kind::int64: {
      const int64_t n = value.get_int64();
      negative = n < 0;
      // Negated in unsigned arithmetic, since the lowest int64 has no positive counterpart in its
      // own type; it yields 9223372036854775808.
      magnitude = negative ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
      return {};
    }
    case json::kind::uint64:
      magnitude = value.get_uint64();
      return {};
    case json::kind::double_: {
      const double d = value.get_double();
      // The bound lies below 2^64 (about 1.845e19), which keeps the cast to uint64_t defined. NaN
      // differs from itself and fails the first test, infinity the second; 3.0 passes as 3.
      if (d != std::trunc(d) || std::fabs(d) >= 1.8e19) {
        return base::Errorf("{} is not a whole number", d);
      }
      negative = d < 0;
      magnitude = static_cast<uint64_t>(std::fabs(d));
      return {};
    }
    case json::kind::string: {
      const std::string_view text = value.get_string();
      if (text.empty()) return {};
      if (!parseIntegerText(text, negative, magnitude)) {
        return base::Errorf("\"{}\" is not a number", text);
      }
      return {};
    }
    default:
      return base::Errorf("expected a number, got {}", kindName(value));
  }
}

}  // namespace

// Scalars of other types are accepted for text settings, so an unquoted 5672 in a JSON file
// becomes "5672". Lists and objects are errors.
base::Result<std::string> SettingToText(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return std::string();
    case json::kind::string:
      return std::string(value.get_string());
    case json::kind::bool_:
      return std::string(value.get_bool() ? "true" : "false");
    case json::kind::int64:
      return std::to_string(value.get_int64());
    case json::kind::uint64:
      return std::to_string(value.get_uint64());
    case json::kind::double_:
      return fmt::format("{}", value.get_double());
    default:
      return base::Fail(base::Errorf("expected text, got {}", kindName(value)));
  }
}

base::Result<bool> SettingToBool(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return false;
    case json::kind::bool_:
      return value.get_bool();
    case json::kind::int64:
      return value.get_int64() != 0;
    case json::kind::uint64:
      return value.get_uint64() != 0;
    case json::kind::double_:
      return value.get_double() != 0;
    case json::kind::string: {
      const std::string_view text = value.get_string();
      if (text.empty()) return false;
      // Text must match one of these spellings exactly: "yes" and "2" are errors, although the
      // number 2 counts as true. YAML scalars come here as text too.
      for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (text == yes) return true;
      }
      for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (text == no) return false;
      }
      return base::Fail(base::Errorf("\"{}\" is not a boolean", text));
    }
    default:
      return base::Fail(base::Errorf("expected a boolean, got {}", kindName(value)));
  }
}

base::Result<int64_t> SettingToInt(const json::value& value, int64_t min, int64_t max) {
  bool negative;
  uint64_t magnitude;
  if (base::Error err = toInteger(value, negative, magnitude)) return base::Fail(err);
  // The limit depends on the sign: an int8_t range of -128 to 127 allows a magnitude of 128 for
  // negative values and 127 for others. This expects min to be zero or less.
  const uint64_t limit =
      negative ? uint64_t(0) - static_cast<uint64_t>(min) : static_cast<uint64_t>(max);
  if (magnitude > limit) {
    return base::Fail(base::Errorf("{}{} is out of range", negative ? "-" : "", magnitude));
  }
  // Negating the unsigned magnitude and then casting also reaches the lowest int64, where negating
  // a signed value would overflow.
  return negative ? static_cast<int64_t>(uint64_t(0) - magnitude) : static_cast<int64_t>(magnitude);
}

base::Result<uint64_t> SettingToUint(const json::value& value, uint64_t max) {
  bool negative;
  uint64_t magnitude;
  if (base::Error err = toInteger(value, negative, magnitude)) return base::Fail(err);
  // "-0" carries a sign but is still zero, so it is accepted.
  if (negative && magnitude != 0) {
    return base::Fail(base::Errorf("-{} is negative", magnitude));
  }
  if (magnitude > max) return base::Fail(base::Errorf("{} is out of range", magnitude));
  return magnitude;
}

}  // namespace detail

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: passing a negative char to std::tolower is undefined for
  // bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The parts are views into the key and must not outlive it. "log.lvl" gives "log" and "lvl"; even
// an empty key gives one part, so callers may use back() without a check.
std::vector<std::string_view> splitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// File keys match without regard to case: the whole tree is lower-cased once.
json::value lowerKeys(const json::value& value) {
  if (const json::object* object = value.if_object()) {
    json::object out;
    // Keys that differ only in case share one entry, and the later one replaces the earlier one
    // whole, without merging groups.
    for (const auto& [key, child] : *object) out[lower(key)] = lowerKeys(child);
    return out;
  }
  if (const json::array* array = value.if_array()) {
    json::array out;
    for (const json::value& child : *array) out.push_back(lowerKeys(child));
    return out;
  }
  return value;
}

json::value fromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      json::object out;
      // A key that is itself a map or a list makes the conversion throw; readConfigFile catches
      // that and reports a parse error.
      for (const auto& item : node) out[item.first.as<std::string>()] = fromYaml(item.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      json::array out;
      for (const auto& item : node) out.push_back(fromYaml(item));
      return out;
    }
    case YAML::NodeType::Scalar:
      // Scalars stay text, whatever they look like, and are converted later by the type of the
      // setting they reach.
      return json::value(node.Scalar());
    default:
      return nullptr;
  }
}

base::Result<json::object> readConfigFile(std::string_view path) {
  // The format comes from the extension without regard to case, so "app.YML" is read as yml; an
  // unknown or missing extension fails before the file is opened.
  const std::string extension = lower(std::filesystem::path(path).extension().string());
  const std::string format = extension.empty() ? "" : extension.substr(1);
  if (format != "json" && format != "yaml" && format != "yml") {
    return base::Fail(base::Errorf("unsupported config type \"{}\"", format));
  }
  std::ifstream file{std::string(path), std::ios::binary};
  if (!file) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  std::stringstream content;
  content << file.rdbuf();
  if (file.bad()) return base::Fail(base::Errorf("read {}: {}", path, std::strerror(errno)));

  json::value tree;
  if (format == "json") {
    boost::system::error_code ec;
    tree = json::parse(content.str(), ec);
    if (ec) return base::Fail(base::Errorf("while parsing config: {}", ec.message()));
  } else {
    try {
      tree = fromYaml(YAML::Load(content.str()));
    } catch (const YAML::Exception& e) {
      return base::Fail(base::Errorf("while parsing config: {}", e.what()));
    }
    // This makes an empty YAML file valid with no settings; an empty JSON file has already failed
    // to parse.
    if (tree.is_null()) tree = json::object();  // an empty document
  }
  if (!tree.is_object()) {
    return base::Fail(base::Error::New("while parsing config: the document is not a mapping"));
  }
  return lowerKeys(tree).as_object();
}

// Returns a pointer into the tree, or null when the key is absent. Each part is lower-cased to
// match the tree from lowerKeys. A dotted key is found through nested groups, not as one flat file
// key "log.lvl".
const json::value* lookup(const json::object& tree, std::string_view key) {
  const json::object* group = &tree;
  const json::value* found = nullptr;
  for (std::string_view part : splitKey(key)) {
    if (group == nullptr) return nullptr;
    found = group->if_contains(lower(part));
    if (found == nullptr) return nullptr;
    // Null when the value is not a group. With "log: info" in the file, "log.lvl" then stops at
    // the next part and counts as absent.
    group = found->if_object();
  }
  return found;
}

std::vector<const json::key_value_pair*> sortedMembers(const json::object& object) {
  std::vector<const json::key_value_pair*> members;
  for (const auto& member : object) members.push_back(&member);
  // Keys compare by bytes, so upper case sorts before lower case. The pointers hold as long as the
  // object is not changed.
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  return members;
}

std::string plainText(const json::value& value) {
  if (const json::string* text = value.if_string()) return std::string(*text);
  if (value.is_null()) return "<nil>";
  return json::serialize(value);  // numbers in decimal, true/false
}

void appendIndentedJson(std::string& out, const json::value& value, int depth) {
  const json::object* object = value.if_object();
  if (object == nullptr) {
    out += json::serialize(value);
    return;
  }
  if (object->empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  const auto members = sortedMembers(*object);
  for (size_t i = 0; i < members.size(); ++i) {
    out.append(4 * (depth + 1), ' ');
    // Serialized as a JSON string, so that the key gets its quotes and escapes.
    out += json::serialize(json::value(members[i]->key()));
    out += ": ";
    appendIndentedJson(out, members[i]->value(), depth + 1);
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  out.append(4 * depth, ' ');
  out += '}';
}

// Text that a YAML reader would take for a number, a boolean or null is quoted, so that "5672"
// stays text when the dump is read back.
bool looksLikeNonText(std::string_view text) {
  // Unquoted empty text would be read back as null.
  if (text.empty()) return true;
  static const std::string_view kWords[] = {"true", "false", "yes", "no", "on",
                                            "off",  "null",  "~",   "y",  "n"};
  const std::string lowered = lower(text);
  for (std::string_view word : kWords) {
    if (lowered == word) return true;
  }
  double number;
  const char* end = text.data() + text.size();
  // Catches forms such as "1.5" and "1e5" when they span the whole text; the integer parse below
  // adds "+5" and "0x1F", which from_chars does not take for a double.
  auto [stop, ec] = std::from_chars(text.data(), end, number);
  if (ec == std::errc() && stop == end) return true;
  bool negative;
  uint64_t magnitude;
  return detail::parseIntegerText(text, negative, magnitude);
}

void emitYaml(YAML::Emitter& out, const json::object& object) {
  if (object.empty()) {
    // Flow style writes an empty group as {}, which reads back as a map.
    out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    return;
  }
  out << YAML::BeginMap;
  for (const auto* member : sortedMembers(object)) {
    out << YAML::Key << std::string(member->key()) << YAML::Value;
    const json::value& value = member->value();
    switch (value.kind()) {
      case json::kind::object:
        emitYaml(out, value.get_object());
        break;
      case json::kind::string: {
        const std::string text(value.get_string());
        // The quoting applies to the next scalar alone, so it has to be set again for each such
        // text.
        if (looksLikeNonText(text)) out << YAML::DoubleQuoted;
        out << text;
        break;
      }
      case json::kind::bool_:
        out << value.get_bool();
        break;
      case json::kind::int64:
        out << value.get_int64();
        break;
      case json::kind::uint64:
        out << value.get_uint64();
        break;
      case json::kind::double_:
        out << value.get_double();
        break;
      default:
        out << YAML::Null;
        break;
    }
  }
  out << YAML::EndMap;
}

}  // namespace

Settings ConfigEmbedding::ToSettings(bool mask_secrets) const {
  Settings settings;
  if (value_ == nullptr) return settings;
  settings["ConfigEmbedding"] = json::object();
  // Each field walks down from the root again, because adding members can move stored values and a
  // group pointer kept from an earlier field could dangle. A masked secret shows the mask even
  // when it is empty, and its getter is not called.
  for (const ConfigField& field : fields_) {
    const std::vector<std::string_view> parts = splitKey(field.key);
    Settings* group = &settings;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      // Indexing adds a null member when the group is missing, which the next line turns into an
      // object; later fields of the group find it there.
      json::value& child = (*group)[parts[i]];
      if (!child.is_object()) child = json::object();
      group = &child.get_object();
    }
    (*group)[parts.back()] =
        field.secret && mask_secrets ? json::value(kSecretMask) : field.get(value_);
  }
  return settings;
}

std::string ConfigEmbedding::marshalEnv(const Settings& settings) const {
  const std::string prefix = envPrefix_.empty() ? "" : upper(envPrefix_) + "_";
  std::deque<keyValue> queue;
  for (const auto* member : sortedMembers(settings)) {
    queue.push_back({std::string(member->key()), &member->value()});
  }
  std::string out;
  // Groups put their members at the back of the queue, which gives the breadth-first order. With
  // prefix "app", a Name of "x" and a log group holding lvl "info", APP_NAME=x comes out before
  // APP_LOG_LVL=info. An empty group adds no line.
  while (!queue.empty()) {
    keyValue entry = std::move(queue.front());
    queue.pop_front();
    if (const json::object* group = entry.value->if_object()) {
      for (const auto* member : sortedMembers(*group)) {
        queue.push_back({entry.key + "_" + std::string(member->key()), &member->value()});
      }
      continue;
    }
    out += prefix + upper(entry.key) + "=" + plainText(*entry.value) + "\n";
  }
  return out;
}

std::string ConfigEmbedding::Marshal(std::string_view format) const {
  if (value_ == nullptr) return "error while decode config struct";
  const Settings settings = ToSettings(/*mask_secrets=*/true);
  if (format == "env") return marshalEnv(settings);
  if (format == "yaml") {
    YAML::Emitter out;
    emitYaml(out, settings);
    return out.c_str();
  }
  std::string out;
  appendIndentedJson(out, settings, 0);
  return out;
}

base::Error ConfigEmbedding::load(std::string_view path, Logger& logger) {
  json::object file_settings;
  base::Result<json::object> file =
      path.empty() ? base::Fail(base::Error::New("no configuration file given"))
                   : readConfigFile(path);
  if (file) {
    file_settings = std::move(*file);
  } else {
    // A missing or broken file does not stop the loading: the file layer stays empty and the
    // environment is still applied.
    logger.ErrorfWithCtx(base::Context::Background(),
                         "tools ConfigEmbedding Init MergeInConfig failed: {}", file.error());
  }

  const std::string prefix = envPrefix_.empty() ? "" : upper(envPrefix_) + "_";
  for (const ConfigField& field : fields_) {
    std::string env_name = prefix + upper(field.key);
    // "log.lvl" under prefix "app" is looked up as APP_LOG_LVL, the same name marshalEnv prints;
    // the two must change together.
    std::replace(env_name.begin(), env_name.end(), '.', '_');
    json::value value;
    if (const char* env = std::getenv(env_name.c_str())) {
      // Set to the empty text still counts: it overrides the lower layers with an empty value.
      value = json::string(env);
    } else if (const json::value* from_file = lookup(file_settings, field.key)) {
      value = *from_file;
    } else {
      // Skipping the setter is what preserves the default; passing null on would store zero, false
      // or empty text.
      continue;  // the default stays
    }
    // The first value that does not convert ends the loop; fields handled before it keep their new
    // values, so the record is then partly merged.
    if (base::Error err = field.set(value_, value)) {
      return base::Wrap(err, "tools ConfigEmbedding Init Unmarshal failed");
    }
  }
  logger.InfofWithCtx(base::Context::Background(), "Using config file: {}", path);
  return {};
}

}  // namespace zeduve::tools
