/*
 * Reads the request body on the first call and keeps the result, errors included.
 */
#include "base/http/request.h"

namespace base::http {

const Result<std::string>& Request::Body() {
  if (!body_read_) {
    body_read_ = true;
    body_ = body_reader ? body_reader() : Result<std::string>(std::string());
  }
  return body_;
}

}  // namespace base::http
