// A mock of the file storage client's interface, for tests of components that fetch files without
// going over HTTP.
#pragma once

#include <gmock/gmock.h>

#include <memory>
#include <string>

#include "zeduve/tools/remote/storage-client/storage_client.h"

namespace tools::fakes {

// Stands in for the storage client by turning its operations into gmock methods, so that a test
// decides with EXPECT_CALL or ON_CALL what a call answers and can check the arguments it received.
// The mock keeps no data of its own beside gmock's bookkeeping. Serving builds a successful
// download from a string, ready to be handed out by an action set on either method that yields a
// Download.
class StorageClientMock final : public zeduve::tools::remote::storage_client::Interface {
 public:
  using Download = zeduve::tools::remote::storage_client::Download;
  using Meta = zeduve::tools::remote::storage_client::ResponseFileMeta;

  // The override in these declarations ties them to the interface: a signature changed there stops
  // this class from compiling instead of leaving a call unmocked.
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
              (const base::Context&,
               const zeduve::tools::remote::storage_client::RequestMoveToStaticStorage&),
              (override));
  MOCK_METHOD(base::Result<Meta>, PutFile,
              (const base::Context&, const zeduve::tools::remote::storage_client::RequestPutFile&),
              (override));
  MOCK_METHOD(base::Result<Meta>, PutFileTmp,
              (const base::Context&,
               const zeduve::tools::remote::storage_client::RequestPutFileTmp&),
              (override));
  MOCK_METHOD(base::Result<Meta>, SaveFileToBucket, (const base::Context&, const std::string&),
              (override));
  MOCK_METHOD(base::Result<Meta>, UnpackZip, (const base::Context&, const std::string&),
              (override));

  // A download of `content`, as GetFromStorage answers it.
  static base::Result<Download> Serving(std::string content) {
    // The length is read before the content is moved into the body, since a moved-from string has
    // an unspecified size. Serving("abc") gives a body over "abc" and length 3.
    const auto length = static_cast<int64_t>(content.size());
    return Download{std::make_unique<zeduve::tools::remote::StringBody>(std::move(content)),
                    length};
  }
};

}  // namespace tools::fakes
