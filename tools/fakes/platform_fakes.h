// Fakes of the platform's discovery and file-storage services, for tests, the end-to-end suite
// and the demo.
//
// Both services answer with plausible default behaviour (a registry of services, files served
// from a folder, uploads stored there) unless a test programs the answers of the next calls of a
// "METHOD /path" key. Every request received is recorded with its headers and body. The storage
// service registers itself in the fake discovery as "file-storage", so look-ups find it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "tools/fakes/local_server.h"

namespace tools::fakes {

// A programmed answer.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // waited before answering (ends early with the request)
};

// One part of a multipart form.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
};

// Parses a multipart/form-data body (RFC 7578) under `content_type`, strictly: the boundary must
// be announced, every part must be well delimited and the closing delimiter present.
base::Result<std::vector<FormPart>> ParseMultipart(std::string_view content_type,
                                                   std::string_view body);

struct RecordedRequest {
  std::string service;  // "discovery" or "storage"
  std::string method;
  std::string path;  // decoded
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point time;

  // "METHOD /path"
  std::string Key() const { return method + " " + path; }
  // The first value of the header (names compare case-insensitively); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

class PlatformFakes {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t discovery_port = 0;  // 0: a free port
    uint16_t storage_port = 0;
    // Stored files: GET storage/<id> serves <files_dir>/<id>, GET static/<path> serves
    // <files_dir>/static/<path>; uploads are written there. Empty: no files, uploads are dropped.
    std::string files_dir;
    // Whether the storage service is registered in discovery as "file-storage" at start.
    bool register_storage = true;
  };

  explicit PlatformFakes(Options options);
  PlatformFakes(const PlatformFakes&) = delete;
  PlatformFakes& operator=(const PlatformFakes&) = delete;
  ~PlatformFakes() { Stop(); }

  base::Error Start();
  void Stop();

  std::string DiscoveryURL() const { return discovery_.URL(); }
  std::string StorageURL() const { return storage_.URL(); }

  // The next calls of `key` ("PUT /api/module/v1/discovery/ruzovezu-vod") get these answers in
  // order; later calls fall back to `Always` or the default behaviour.
  void Queue(const std::string& key, std::vector<Answer> answers);
  // Every call of `key` gets `answer` once the queued answers are used up.
  void Always(const std::string& key, Answer answer);
  void ClearAnswers();

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view key) const;
  size_t Count(std::string_view key) const;
  void ClearRequests();

  // The default registry: what look-ups of `name` return.
  void RegisterService(const std::string& name, const std::string& back_url);
  void UnregisterService(const std::string& name);

 private:
  struct Service {
    uint64_t id = 0;
    std::string name;
    std::string back_url;
    std::string front_url;
    std::string version;
    std::string display_name;
    std::string type;
  };

  void setupDiscovery();
  void setupStorage();
  // Records the request and answers it when an answer is programmed; otherwise passes it on.
  void intercept(base::http::RequestContext& c, const char* service);
  std::optional<Answer> nextAnswer(const std::string& key);
  std::string serviceJson(const Service& service) const;
  std::string metaJson(const std::string& id, const std::string& original_name) const;
  // The file under the folder for a request path part; nullopt when it would leave the folder.
  std::optional<std::string> filePath(std::string_view sub_folder, std::string_view name) const;

  Options options_;
  LocalServer discovery_;
  LocalServer storage_;

  mutable base::Mutex mu_;
  std::map<std::string, std::deque<Answer>> queued_ GUARDED_BY(mu_);
  std::map<std::string, Answer> always_ GUARDED_BY(mu_);
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
  std::map<std::string, Service> services_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1001;
  uint64_t next_file_ GUARDED_BY(mu_) = 1;
};

}  // namespace tools::fakes
