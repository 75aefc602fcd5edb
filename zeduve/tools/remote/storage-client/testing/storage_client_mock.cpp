/*
 * Defines the mock's constructor and destructor and builds ready-made download answers for tests
 * out of a string.
 */
#include "zeduve/tools/remote/storage-client/testing/storage_client_mock.h"

#include <memory>
#include <utility>

namespace zeduve::tools::remote::storage_client::testing {

StorageClientMock::StorageClientMock() = default;
StorageClientMock::~StorageClientMock() = default;

base::Result<Download> StorageClientMock::Serving(std::string content) {
  // Read the size before the move below, which leaves `content` unspecified.
  const auto length = static_cast<int64_t>(content.size());
  return Download{std::make_unique<StringBody>(std::move(content)), length};
}

}  // namespace zeduve::tools::remote::storage_client::testing
