// A mock of the file storage client's interface, for tests of components that fetch files without
// going over HTTP.
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "zeduve/tools/remote/storage-client/storage_client.h"

namespace zeduve::tools::remote::storage_client::testing {

class StorageClientMock final : public Interface {
 public:
  // What tests name the answers by.
  using Download = storage_client::Download;
  using Meta = ResponseFileMeta;

  // Out of line, so that the mock's machinery is compiled once (gMock's advice for big mocks).
  StorageClientMock();
  ~StorageClientMock() override;

  MOCK_METHOD(base::Error, Delete, (const base::Context&, const std::string&), (override));
  MOCK_METHOD(base::Result<Meta>, GetFileInfo, (const base::Context&, const std::string&),
              (override));
  MOCK_METHOD(base::Result<Download>, GetFromStatic,
              (const base::Context&, const std::string&, bool), (override));
  MOCK_METHOD(base::Result<Download>, GetFromStorage,
              (const base::Context&, const std::string&, bool), (override));
  MOCK_METHOD(base::Error, HealthCheck, (const base::Context&), (override));
  MOCK_METHOD(base::Error, MakePermanent, (const base::Context&, const std::string&), (override));
  MOCK_METHOD(base::Error, MakeTmp, (const base::Context&, const std::string&, int64_t),
              (override));
  MOCK_METHOD(base::Result<Meta>, MoveToStaticStorage,
              (const base::Context&, const RequestMoveToStaticStorage&), (override));
  MOCK_METHOD(base::Result<Meta>, PutFile, (const base::Context&, const RequestPutFile&),
              (override));
  MOCK_METHOD(base::Result<Meta>, PutFileTmp, (const base::Context&, const RequestPutFileTmp&),
              (override));
  MOCK_METHOD(base::Result<Meta>, SaveFileToBucket, (const base::Context&, const std::string&),
              (override));
  MOCK_METHOD(base::Result<Meta>, UnpackZip, (const base::Context&, const std::string&),
              (override));

  // A download of `content`, as GetFromStorage answers it.
  static base::Result<Download> Serving(std::string content);
};

}  // namespace zeduve::tools::remote::storage_client::testing
