#include "fuzz/request_harness.h"

#include <boost/json/parse.hpp>
#include <tuple>

#include "fuzz/builder_harness.h"
#include "internal/tools/rest-service/validator.h"
#include "zeduve/tools/remote/plugin-client/plugin_client.h"

namespace fuzz {
namespace {

namespace pc = zeduve::tools::remote::plugin_client;
namespace json = zeduve::tools::types::json;
using internal::tools::rest_service::Sanitizer;
using internal::tools::rest_service::Validator;

using Requests = std::tuple<pc::ConnectRequest, pc::GetColumnsRequest, pc::LoadDataRequest,
                            pc::GetRowsRequest, pc::GetDSNRequest, pc::GetAggregateRequest,
                            pc::CountAggregateRequest, pc::TableListRequest>;

template <class T>
constexpr bool kHasRuleGroup = requires(T request) {
  request.RuleGroup;
};

template <class T>
std::string check(const boost::json::value& body) {
  T request;
  if (base::Error err = json::Decode(body, request, json::RecordOf<T>().name)) {
    return err.Text().empty() ? "a decoding failure without a text" : "";
  }
  static const Sanitizer sanitizer;
  static const Validator validator;
  if (base::Error err = sanitizer.Struct(request)) {
    return err.Text().empty() ? "a sanitising failure without a text" : "";
  }
  auto failures = validator.Struct(request);
  if (!failures) return "a validation rule is missing: " + failures.error().Text();
  for (const auto& failure : *failures) {
    if (failure.Namespace.empty() || failure.tag.empty())
      return "a field failure without its names";
  }
  if constexpr (kHasRuleGroup<T>) {
    if (!failures->empty()) return "";
    FuzzCase fuzz_case{.dialect = "ydb", .rules = request.RuleGroup};
    fuzz_case.extras.resize(fuzz_case.rules.size());
    fuzz_case.count = std::is_same_v<T, pc::CountAggregateRequest>;
    return CheckCase(fuzz_case);
  }
  return "";
}

template <size_t... I>
std::string dispatch(size_t kind, const boost::json::value& body, std::index_sequence<I...>) {
  std::string problem;
  (void)((kind == I ? (problem = check<std::tuple_element_t<I, Requests>>(body), true) : false) ||
         ...);
  return problem;
}

}  // namespace

std::string CheckRequest(std::span<const uint8_t> data) {
  if (data.empty()) return "";
  const size_t kind = data[0] % std::tuple_size_v<Requests>;
  boost::system::error_code error;
  const boost::json::value body = boost::json::parse(
      std::string_view(reinterpret_cast<const char*>(data.data()) + 1, data.size() - 1), error);
  if (error) return "";
  return dispatch(kind, body, std::make_index_sequence<std::tuple_size_v<Requests>>());
}

}  // namespace fuzz
