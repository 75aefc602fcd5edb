// The health check: answers while the process serves, with the connector's version.
#pragma once

#include <memory>
#include <string>

#include "base/http/router.h"
#include "zeduve/tools/types/json.h"

namespace api::http::health_check {

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct ResponseBody {
  std::string Version;
  int Success = 0;
};
// NOLINTEND(readability-identifier-naming)
constexpr auto JsonRecord(const ResponseBody*) {
  namespace json = zeduve::tools::types::json;
  return json::Describe("ResponseBody", json::Field("version", &ResponseBody::Version),
                        json::Field("success", &ResponseBody::Success));
}

class Interface {
 public:
  virtual ~Interface() = default;
  virtual void Check(base::http::RequestContext& c) = 0;
};

class Handler final : public Interface {
 public:
  // 200 {"version": the connector version or "1.0.0", "success": 1}.
  void Check(base::http::RequestContext& c) override;
};

std::unique_ptr<Interface> NewHandler();

}  // namespace api::http::health_check
