// The client of the platform's file storage service: one operation per storage request.
//
// The service's address is never configured: every call runs through a `DiscoveryWrapper` for
// "file-storage", which resolves the base URL, repeats calls that got no answer after resolving it
// again (three attempts in all) and gives up with a 502 service error when discovery stays out of
// reach. An answer with a bad status is never repeated, and neither is an upload, whose content is
// a one-pass stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "zeduve/tools/remote/discovery-client/discovery_client.h"
#include "zeduve/tools/remote/http.h"
#include "zeduve/tools/types/json.h"

namespace zeduve::tools::remote::storage_client {

// The name under which the storage service is registered in discovery.
inline constexpr std::string_view kStorageServiceName = "file-storage";

// "file not found": `GetFromStorage` of a file the service does not have (answer 404).
const base::Error& ErrFileNotFound();

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct RequestPutFile {
  std::shared_ptr<Reader> File;  // read once to its end
  std::string Filename;
};

struct RequestPutFileTmp {
  std::shared_ptr<Reader> File;
  std::string Filename;
  int64_t TimeToLiveNanoseconds = 0;  // sent as the form field "time_to_live_nanoseconds"
};

struct RequestMoveToStaticStorage {
  std::string RelativeStaticPath;  // "relative_static_path"
  std::string BucketName;          // "bucket_name"
  std::string FileName;            // "file_name"
};

struct ResponseFileMeta {
  std::string RelativePath;  // "relative_path"
  std::string Name;
  std::string OriginalName;
  std::string BucketName;
  bool IsDirectory = false;
  std::string CreateDate;  // RFC 3339 text as sent
  bool IsTemporary = false;
  int64_t TimeToLiveNanoseconds = 0;
};
// NOLINTEND(readability-identifier-naming)
// The JSON members of the storage service's answer, matched as the discovery answers are.
constexpr auto JsonRecord(const ResponseFileMeta*) {
  namespace json = zeduve::tools::types::json;
  return json::Describe(
      "ResponseFileMeta", json::Field("relative_path", &ResponseFileMeta::RelativePath),
      json::Field("name", &ResponseFileMeta::Name),
      json::Field("original_name", &ResponseFileMeta::OriginalName),
      json::Field("bucket_name", &ResponseFileMeta::BucketName),
      json::Field("is_directory", &ResponseFileMeta::IsDirectory),
      json::Field("create_date", &ResponseFileMeta::CreateDate),
      json::Field("is_temporary", &ResponseFileMeta::IsTemporary),
      json::Field("time_to_live_nanoseconds", &ResponseFileMeta::TimeToLiveNanoseconds));
}

// A download: the open answer body and the length the answer announced (-1 when none). The
// caller reads and closes the stream.
struct Download {
  std::unique_ptr<Body> stream;
  int64_t length = -1;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual base::Error Delete(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<ResponseFileMeta> GetFileInfo(const base::Context& ctx,
                                                     const std::string& id) = 0;
  virtual base::Result<Download> GetFromStatic(const base::Context& ctx, const std::string& path,
                                               bool zip) = 0;
  // The stored file `id`; ErrFileNotFound (wrapped) when the service answers 404.
  virtual base::Result<Download> GetFromStorage(const base::Context& ctx, const std::string& id,
                                                bool zip) = 0;
  // Fails only when the service gives no answer.
  virtual base::Error HealthCheck(const base::Context& ctx) = 0;
  virtual base::Error MakePermanent(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Error MakeTmp(const base::Context& ctx, const std::string& id,
                              int64_t time_to_live_nanoseconds) = 0;
  virtual base::Result<ResponseFileMeta> MoveToStaticStorage(
      const base::Context& ctx, const RequestMoveToStaticStorage& request) = 0;
  virtual base::Result<ResponseFileMeta> PutFile(const base::Context& ctx,
                                                 const RequestPutFile& request) = 0;
  virtual base::Result<ResponseFileMeta> PutFileTmp(const base::Context& ctx,
                                                    const RequestPutFileTmp& request) = 0;
  virtual base::Result<ResponseFileMeta> SaveFileToBucket(const base::Context& ctx,
                                                          const std::string& id) = 0;
  virtual base::Result<ResponseFileMeta> UnpackZip(const base::Context& ctx,
                                                   const std::string& id) = 0;
};

struct ClientParams {
  std::shared_ptr<Logger> logger;
  // Further options of the client's `DiscoveryWrapper` (tests shorten its waits).
  std::vector<discovery_client::DiscoveryOption> discovery_options;
};
using ClientOption = std::function<void(ClientParams&)>;
ClientOption ClientWithLogger(std::shared_ptr<Logger> logger);
ClientOption ClientWithDiscoveryOptions(std::vector<discovery_client::DiscoveryOption> options);

// `service_name` is sent as "Module-Name". Borrows `http` and `discovery`, which must outlive the
// client. Aborts with "is nil!" (base::RequireDependencies) when either is missing.
std::unique_ptr<Interface> NewClient(HTTPClientService* http,
                                     discovery_client::Interface* discovery,
                                     std::string service_name,
                                     const std::vector<ClientOption>& options = {});

}  // namespace zeduve::tools::remote::storage_client
