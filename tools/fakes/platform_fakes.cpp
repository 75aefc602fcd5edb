/*
 * Runs two HTTP servers that play a service registry and a file store. Each server passes a
 * request through intercept first, which records it and may answer it from the programmed answers;
 * otherwise the route's default handler answers from services_ or from files under files_dir.
 * Recorded requests, programmed answers, registry and id counters are shared by both servers and
 * by the calling test, so mu_ guards them. Start has to set up the routes before the servers run,
 * and it registers the storage URL last, once that server has its port. Uploads go through the
 * strict multipart parser, which can also be called by itself.
 */
#include "tools/fakes/platform_fakes.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zeduve/tools/types/json.h"

namespace tools::fakes {

namespace fs = std::filesystem;
using base::http::RequestContext;
using zeduve::tools::types::json::EqualFold;

namespace {

// The value of `name` in a header value of the form `type; a=1; name="x"`, quotes removed.
std::optional<std::string> headerParam(std::string_view value, std::string_view name) {
  // Walks the parameters from one semicolon to the next. For `form-data; name="file";
  // filename="k.json"` the first round reads key `name` and value `file`, and the next starts at
  // the semicolon after the closing quote. Text before the first semicolon is skipped, so a value
  // without parameters gives nullopt.
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    value.remove_prefix(pos + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    const size_t eq = value.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = value.substr(0, eq);
    std::string_view rest = value.substr(eq + 1);
    std::string parsed;
    // Counts the characters of `rest` that the value takes up, quotes included, while `parsed`
    // holds the unquoted text. The two lengths differ for quoted values: `"file"` consumes 6 and
    // yields 4.
    size_t consumed = 0;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash is dropped and the character after it is taken literally, so an escaped
        // quote does not end the value. A semicolon inside quotes is plain text too, because the
        // search for the next one resumes after the closing quote.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        parsed += rest[i];
      }
      // A quote that is never closed fails the whole look-up, even when the parameter being read
      // is not the one asked for.
      if (i >= rest.size()) return std::nullopt;
      consumed = i + 1;
    } else {
      consumed = std::min(rest.find(';'), rest.size());
      parsed = std::string(rest.substr(0, consumed));
    }
    if (EqualFold(key, name)) return parsed;
    value = rest.substr(consumed);
    pos = value.find(';');
  }
  return std::nullopt;
}

// Reads in binary mode so that the bytes reach the client unchanged. A file that cannot be opened
// gives an empty string, so callers check for the file's existence first.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// Moves `pos` through the body part by part: find the blank line that ends the headers, read them,
// then find the next delimiter, which ends the data. What follows that delimiter decides whether
// another part comes or the form is complete. An error discards the parts read so far.
base::Result<std::vector<FormPart>> ParseMultipart(std::string_view content_type,
                                                   std::string_view body) {
  if (content_type.rfind("multipart/form-data", 0) != 0) {
    return base::Fail(base::Errorf("not a multipart form: {:?}", content_type));
  }
  const auto boundary = headerParam(content_type, "boundary");
  // Boundaries of 1 to 70 characters are accepted.
  if (!boundary || boundary->empty() || boundary->size() > 70) {
    return base::Fail(base::Error::New("multipart: missing or invalid boundary"));
  }
  const std::string delimiter = "--" + *boundary;
  // No text may come before the first delimiter. With boundary `XyZ` the body has to start with
  // `--XyZ` and a line break, and `pos` then begins at 5 + 2 = 7, the first header character.
  if (body.rfind(delimiter + "\r\n", 0) != 0) {
    return base::Fail(base::Error::New("multipart: body does not start with the boundary"));
  }
  std::vector<FormPart> parts;
  size_t pos = delimiter.size() + 2;
  for (;;) {
    const size_t header_end = body.find("\r\n\r\n", pos);
    if (header_end == std::string_view::npos) {
      return base::Fail(base::Error::New("multipart: part without header end"));
    }
    FormPart part;
    std::string_view headers = body.substr(pos, header_end - pos);
    bool disposition = false;
    while (!headers.empty()) {
      const size_t eol = headers.find("\r\n");
      const std::string_view line = headers.substr(0, eol);
      // The last header line has no line break of its own, since the search for the blank line cut
      // it off. `headers` then becomes empty, which ends the loop.
      headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        return base::Fail(base::Errorf("multipart: bad part header {:?}", line));
      }
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (EqualFold(name, "Content-Disposition")) {
        if (value.rfind("form-data", 0) != 0) {
          return base::Fail(base::Error::New("multipart: part is not form-data"));
        }
        const auto field = headerParam(value, "name");
        if (!field) return base::Fail(base::Error::New("multipart: part without a name"));
        part.name = *field;
        // Stays nullopt when the parameter is absent, which tells a plain field from a file whose
        // name is empty.
        part.filename = headerParam(value, "filename");
        disposition = true;
      } else if (EqualFold(name, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    if (!disposition) return base::Fail(base::Error::New("multipart: part without disposition"));
    const size_t data_start = header_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the data. Data may
    // therefore hold line breaks, and an empty part matches right at `data_start`.
    const size_t next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string_view::npos) {
      return base::Fail(base::Error::New("multipart: unterminated part"));
    }
    part.data = std::string(body.substr(data_start, next - data_start));
    parts.push_back(std::move(part));
    // Steps over the line break and the delimiter to the two characters that tell the closing
    // delimiter from a separating one. `pos` is at most the body's size here, so the substr calls
    // cannot throw; a body that ends at this point fails as a bad boundary line.
    pos = next + 2 + delimiter.size();
    if (body.substr(pos, 2) == "--") {
      const std::string_view tail = body.substr(pos + 2);
      // After the closing delimiter a single line break or nothing is accepted.
      if (!tail.empty() && tail != "\r\n") {
        return base::Fail(base::Error::New("multipart: data after the closing boundary"));
      }
      return parts;
    }
    // Also rejects data containing a line that merely begins with the delimiter: with boundary
    // `XyZ`, a line `--XyZabc` ends up here.
    if (body.substr(pos, 2) != "\r\n") {
      return base::Fail(base::Error::New("multipart: bad boundary line"));
    }
    pos += 2;
  }
}

// Scans in the order received, so the first of several headers with the same name wins.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

PlatformFakes::PlatformFakes(Options options) : options_(std::move(options)) {}

// Routes are set up before either server runs. If the storage server fails to start, discovery is
// stopped again, so an error leaves neither serving.
base::Error PlatformFakes::Start() {
  setupDiscovery();
  setupStorage();
  if (auto err = discovery_.Start(options_.host, options_.discovery_port)) return err;
  if (auto err = storage_.Start(options_.host, options_.storage_port)) {
    discovery_.Stop();
    return err;
  }
  // Comes after both starts because URL() contains the bound port, which is not known beforehand
  // when the option is 0.
  if (options_.register_storage) RegisterService("file-storage", storage_.URL());
  return {};
}

// Takes no lock: handlers that the shutdown waits for may still need mu_. The destructor calls
// this as well, so it has to work after an explicit Stop and after a failed Start.
void PlatformFakes::Stop() {
  discovery_.Stop();
  storage_.Stop();
}

// Appends to what is already queued under the key. The key names no service, so an answer goes to
// whichever server first receives that method and path.
void PlatformFakes::Queue(const std::string& key, std::vector<Answer> answers) {
  base::MutexLock lock(mu_);
  auto& queue = queued_[key];
  for (auto& answer : answers) queue.push_back(std::move(answer));
}

// Replaces an earlier standing answer for the key and leaves its queue alone.
void PlatformFakes::Always(const std::string& key, Answer answer) {
  base::MutexLock lock(mu_);
  always_[key] = std::move(answer);
}

void PlatformFakes::ClearAnswers() {
  base::MutexLock lock(mu_);
  queued_.clear();
  always_.clear();
}

// Returns a copy, so the caller can go through it without the lock while requests keep arriving.
std::vector<RecordedRequest> PlatformFakes::Requests() const {
  base::MutexLock lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> PlatformFakes::Requests(std::string_view key) const {
  base::MutexLock lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& request : requests_) {
    // Keys compare exactly and hold no query, so calls that differ just in their query count
    // together.
    if (request.Key() == key) out.push_back(request);
  }
  return out;
}

size_t PlatformFakes::Count(std::string_view key) const { return Requests(key).size(); }

void PlatformFakes::ClearRequests() {
  base::MutexLock lock(mu_);
  requests_.clear();
}

void PlatformFakes::RegisterService(const std::string& name, const std::string& back_url) {
  base::MutexLock lock(mu_);
  Service& service = services_[name];
  // Id 0 marks an entry that operator[] has just created, as ids are handed out from 1001 up.
  // Registering a name again keeps its id and replaces its URL.
  if (service.id == 0) service.id = next_id_++;
  service.name = name;
  service.back_url = back_url;
}

void PlatformFakes::UnregisterService(const std::string& name) {
  base::MutexLock lock(mu_);
  services_.erase(name);
}

// Queued answers are used up one per call, then the standing answer is copied out and stays. With
// 503 and 500 queued and 202 standing, four calls get 503, 500, 202, 202. A drained queue remains
// in the map, hence the check for empty.
std::optional<Answer> PlatformFakes::nextAnswer(const std::string& key) {
  base::MutexLock lock(mu_);
  if (auto it = queued_.find(key); it != queued_.end() && !it->second.empty()) {
    Answer answer = std::move(it->second.front());
    it->second.pop_front();
    return answer;
  }
  if (auto it = always_.find(key); it != always_.end()) return it->second;
  return std::nullopt;
}

// Runs ahead of the route handlers of both servers. The request is recorded before an answer is
// looked up, so calls answered by a program show up in Requests() too.
void PlatformFakes::intercept(RequestContext& c, const char* service) {
  auto& request = c.request();
  RecordedRequest record{.service = service,
                         .method = request.method,
                         .path = request.path,
                         .query = request.query,
                         .headers = {},
                         .body = {},
                         .time = std::chrono::steady_clock::now()};
  for (const auto& field : request.headers) {
    record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  auto body = request.Body();
  if (body) record.body = *body;
  // Has to be built before the record is moved into requests_.
  const std::string key = record.Key();
  {
    // The scope ends the lock early because nextAnswer takes mu_ itself, and a delayed answer must
    // not hold up other requests.
    base::MutexLock lock(mu_);
    requests_.push_back(std::move(record));
  }
  if (auto answer = nextAnswer(key)) {
    // When the wait is cut short by the end of the request, no answer is written; Abort still
    // keeps the default handler from running.
    if (answer->delay.count() > 0 && c.ctx().WaitFor(answer->delay)) {
      c.Abort();
      return;
    }
    c.Data(answer->status, answer->content_type, answer->body);
    c.Abort();
  }
}

// Handlers call this with mu_ held, as they pass a reference into services_, so it must not lock.
// Status and dates are fixed values.
std::string PlatformFakes::serviceJson(const Service& service) const {
  boost::json::object out;
  out["id"] = service.id;
  out["front_url"] = service.front_url;
  out["back_url"] = service.back_url;
  out["version"] = service.version;
  out["name"] = service.name;
  out["display_name"] = service.display_name;
  out["type"] = service.type;
  out["status"] = true;
  out["role_model"] = nullptr;
  out["create_date"] = "2025-03-04T10:15:30Z";
  out["update_date"] = "2025-03-04T10:15:30Z";
  return boost::json::serialize(out);
}

std::string PlatformFakes::metaJson(const std::string& id, const std::string& original_name) const {
  boost::json::object out;
  out["relative_path"] = id;
  out["name"] = id;
  out["original_name"] = original_name;
  out["bucket_name"] = "default";
  out["is_directory"] = false;
  out["create_date"] = "2025-03-04T10:15:30Z";
  out["is_temporary"] = false;
  out["time_to_live_nanoseconds"] = 0;
  return boost::json::serialize(out);
}

// Turns the name from a request into a path under files_dir, or nullopt when there is no folder,
// no name, or the name leads outside. Callers treat nullopt as a missing file.
std::optional<std::string> PlatformFakes::filePath(std::string_view sub_folder,
                                                   std::string_view name) const {
  if (options_.files_dir.empty()) return std::nullopt;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  // Normalising leaves `..` just at the front of a relative path, so checking the first element is
  // enough: `static/../../etc/passwd` becomes `../etc/passwd` and is refused, while
  // `static/../key.json` becomes `key.json`. Leading slashes were stripped above because joining
  // an absolute path would replace the root.
  const fs::path relative = fs::path(name).lexically_normal();
  // Refuse names that climb out of the folder.
  if (relative.is_absolute() || relative.empty() || *relative.begin() == "..") return std::nullopt;
  fs::path root(options_.files_dir);
  if (!sub_folder.empty()) root /= sub_folder;
  return (root / relative).string();
}

void PlatformFakes::setupDiscovery() {
  auto& router = discovery_.router();
  // Registered ahead of the routes so that programmed answers take precedence over the defaults
  // below.
  router.Use({[this](RequestContext& c) { intercept(c, "discovery"); }});

  router.POST("/api/module/v1/discovery", {[this](RequestContext& c) {
                auto body = c.request().Body();
                // A missing body becomes a null value, which fails the object check and gets
                // status 400.
                auto parsed = body ? boost::json::parse(*body) : boost::json::value();
                if (!parsed.is_object() || !parsed.as_object().contains("name")) {
                  c.String(400, "bad registration");
                  return;
                }
                const auto& object = parsed.as_object();
                auto text = [&](const char* key) {
                  // A field that is absent or not a string becomes an empty string.
                  const auto* value = object.if_contains(key);
                  return value && value->is_string() ? std::string(value->as_string())
                                                     : std::string();
                };
                uint64_t id = 0;
                {
                  base::MutexLock lock(mu_);
                  Service& service = services_[text("name")];
                  // Takes a new id for each registration, unlike RegisterService. If `svc` goes
                  // from 1002 to 1003, a DELETE with 1002 no longer finds it.
                  service.id = next_id_++;
                  service.name = text("name");
                  service.back_url = text("back_url");
                  service.front_url = text("front_url");
                  service.version = text("version");
                  service.display_name = text("display_name");
                  service.type = text("type");
                  id = service.id;
                }
                c.Data(200, "application/json", fmt::format("{{\"uuid\":{}}}", id));
              }});
  router.Handle("PUT", "/api/module/v1/discovery/:name", {[this](RequestContext& c) {
                  // Reports whether the name is registered and leaves the registry unchanged.
                  base::MutexLock lock(mu_);
                  c.String(services_.count(c.Param("name")) ? 200 : 404, "");
                }});
  router.Handle("DELETE", "/api/module/v1/discovery/:id", {[this](RequestContext& c) {
                  base::MutexLock lock(mu_);
                  const std::string id = c.Param("id");
                  // The map is keyed by name, so finding an id takes a scan. Comparing as text
                  // means that an id that is not a number simply matches nothing. The return after
                  // erase matters, as the iterator is no longer valid.
                  for (auto it = services_.begin(); it != services_.end(); ++it) {
                    if (std::to_string(it->second.id) == id) {
                      services_.erase(it);
                      c.String(200, "");
                      return;
                    }
                  }
                  c.String(404, "");
                }});
  router.GET("/api/v1/discovery/:name", {[this](RequestContext& c) {
               base::MutexLock lock(mu_);
               auto it = services_.find(c.Param("name"));
               if (it == services_.end()) {
                 c.Data(404, "application/json", R"({"message":"not found"})");
                 return;
               }
               c.Data(200, "application/json", serviceJson(it->second));
             }});
  router.GET("/api/v1/discovery", {[this](RequestContext& c) {
               base::MutexLock lock(mu_);
               std::string rows;
               // The map yields rows sorted by name. An empty registry gives
               // `{"rows":[],"total":0}`.
               for (const auto& [name, service] : services_) {
                 if (!rows.empty()) rows += ',';
                 rows += serviceJson(service);
               }
               c.Data(200, "application/json",
                      fmt::format("{{\"rows\":[{}],\"total\":{}}}", rows, services_.size()));
             }});
  router.GET("/metrics", {[](RequestContext& c) {
               c.Data(200, "text/plain; version=0.0.4", "# fake discovery metrics\nup 1\n");
             }});

  // Control endpoints for processes that run the fakes as a separate program.
  router.POST("/_fake/answers", {[this](RequestContext& c) {
                auto body = c.request().Body();
                boost::system::error_code ec;
                // The error_code overload reports malformed or empty input as status 400 instead
                // of throwing.
                auto parsed = boost::json::parse(body ? *body : "", ec);
                if (ec || !parsed.is_object() || !parsed.as_object().contains("key")) {
                  c.String(400, "expected {\"key\":..., \"answers\":[...], \"always\":false}");
                  return;
                }
                const auto& object = parsed.as_object();
                const std::string key(object.at("key").as_string());
                std::vector<Answer> answers;
                if (const auto* list = object.if_contains("answers"); list && list->is_array()) {
                  for (const auto& item : list->as_array()) {
                    if (!item.is_object()) continue;
                    // Status and body can be set here; content type and delay keep their defaults.
                    // An empty object thus programs a 200 with an empty body.
                    Answer answer;
                    const auto& a = item.as_object();
                    if (const auto* s = a.if_contains("status"); s && s->is_number()) {
                      answer.status = static_cast<int>(s->to_number<int64_t>());
                    }
                    if (const auto* b = a.if_contains("body"); b && b->is_string()) {
                      answer.body = std::string(b->as_string());
                    }
                    answers.push_back(std::move(answer));
                  }
                }
                const auto* always = object.if_contains("always");
                // With `always` set, the last answer of the list becomes the standing one and
                // those before it are dropped. An empty list falls through to Queue, which then
                // adds nothing.
                if (always && always->is_bool() && always->as_bool() && !answers.empty()) {
                  Always(key, answers.back());
                } else {
                  Queue(key, std::move(answers));
                }
                c.String(200, "");
              }});
  router.GET("/_fake/requests", {[this](RequestContext& c) {
               boost::json::array list;
               for (const auto& request : Requests()) {
                 // Control calls pass through intercept and are recorded as well; they are left
                 // out here so that the list shows the traffic under test.
                 if (request.path.rfind("/_fake/", 0) == 0) continue;
                 boost::json::object item;
                 item["service"] = request.service;
                 item["method"] = request.method;
                 item["path"] = request.path;
                 item["query"] = request.query;
                 boost::json::object headers;
                 // A JSON object holds one value per name, so for a repeated header the last value
                 // remains.
                 for (const auto& [name, value] : request.headers) headers[name] = value;
                 item["headers"] = std::move(headers);
                 item["body"] = request.body;
                 list.push_back(std::move(item));
               }
               c.Data(200, "application/json", boost::json::serialize(list));
             }});
  router.Handle("DELETE", "/_fake/requests", {[this](RequestContext& c) {
                  // Also forgets this DELETE itself, which intercept recorded before the handler
                  // ran.
                  ClearRequests();
                  c.String(200, "");
                }});
}

void PlatformFakes::setupStorage() {
  auto& router = storage_.router();
  router.Use({[this](RequestContext& c) { intercept(c, "storage"); }});

  router.GET("/api/health-check", {[](RequestContext& c) { c.String(200, "ok"); }});

  // Builds a handler for one folder. The handler keeps the bare pointer, so `sub_folder` has to
  // outlive the server; string literals do.
  auto serve = [this](const char* sub_folder) {
    return [this, sub_folder](RequestContext& c) {
      const auto path = filePath(sub_folder, c.Param("path"));
      std::error_code ec;
      // Directories and missing files both get 404. The error_code form keeps a failed look-up
      // from throwing.
      if (!path || !fs::is_regular_file(*path, ec)) {
        c.Data(404, "application/json", R"({"message":"file not found"})");
        return;
      }
      c.Data(200, "application/octet-stream", readFile(*path));
    };
  };
  router.GET("/api/module/v1/storage/*path", {serve("")});
  router.GET("/api/module/v1/static/*path", {serve("static")});
  router.GET("/api/module/v1/storage-meta/*path", {[this](RequestContext& c) {
               // Drops the slash at the front of the wildcard parameter. The id also serves as the
               // original name below, because uploads do not keep theirs.
               const std::string id = c.Param("path").substr(1);
               const auto path = filePath("", id);
               std::error_code ec;
               if (!path || !fs::is_regular_file(*path, ec)) {
                 c.Data(404, "application/json", R"({"message":"file not found"})");
                 return;
               }
               c.Data(200, "application/json", metaJson(id, id));
             }});

  // Parses the form, stores the first part named `file` and ignores the others. Both PUT routes
  // share it.
  auto upload = [this](RequestContext& c) {
    auto body = c.request().Body();
    const std::string content_type(c.request().headers["Content-Type"]);
    auto parts = ParseMultipart(content_type, body ? *body : "");
    if (!parts) {
      // Serialising the text adds the quotes and escapes it, which matters because the message can
      // quote the received content type.
      c.Data(400, "application/json",
             fmt::format("{{\"message\":{}}}",
                         boost::json::serialize(boost::json::value(parts.error().Text()))));
      return;
    }
    auto file = std::find_if(parts->begin(), parts->end(),
                             [](const FormPart& part) { return part.name == "file"; });
    if (file == parts->end()) {
      c.Data(400, "application/json", R"({"message":"no file part"})");
      return;
    }
    std::string id;
    {
      // The lock covers just the counter, not the file write. A new instance starts again at
      // `upload-1` and overwrites that file in a reused folder.
      base::MutexLock lock(mu_);
      id = fmt::format("upload-{}", next_file_++);
    }
    // Without files_dir the data is dropped, yet the client still gets 200 and an id. The
    // temporary stream closes at the end of the statement, so the file is written out before the
    // answer is sent.
    if (const auto path = filePath("", id)) {
      std::ofstream(*path, std::ios::binary) << file->data;
    }
    c.Data(200, "application/json", metaJson(id, file->filename.value_or("")));
  };
  router.Handle("PUT", "/api/module/v1/persistent-storage", {upload});
  router.Handle("PUT", "/api/module/v1/storage", {upload});

  // Echoes the id without touching a file: a POST to `storage/make-permanent/upload-1` answers
  // with relative_path `upload-1`.
  auto meta = [this](RequestContext& c) {
    c.Data(200, "application/json", metaJson(c.Param("path").substr(1), ""));
  };
  for (const char* action :
       {"make-permanent", "make-temporary", "move-to-static", "save-to-bucket", "unpack"}) {
    router.POST(fmt::format("/api/module/v1/storage/{}/*path", action), {meta});
  }
  router.Handle("DELETE", "/api/module/v1/storage/*path", {[this](RequestContext& c) {
                  // Answers 200 whether or not a file was there, so deleting twice succeeds.
                  if (const auto path = filePath("", c.Param("path"))) {
                    std::error_code ec;
                    fs::remove(*path, ec);
                  }
                  c.String(200, "");
                }});
}

}  // namespace tools::fakes
