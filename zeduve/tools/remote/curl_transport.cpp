// The libcurl adapter: the only file that sees curl.
//
// Each request runs on its caller's thread through a multi handle of its own, so that the call can
// return as soon as the answer's headers arrived and the caller can then pull the body. A multi
// handle and its easy handle form a slot; the multi handle's connection cache keeps the slot's one
// keep-alive connection, and finished slots wait in a pool keyed by scheme, host and port (at most
// `max_idle_per_host` per key), so the next request to the same service reuses the connection.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "zeduve/tools/remote/http.h"
#include "zeduve/tools/remote/url.h"

namespace zeduve::tools::remote {

namespace {

// A response body kept in memory beyond this pauses the transfer until the caller reads.
constexpr size_t kMaxBufferedBody = 256 * 1024;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Slot {
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {
    // The slot's multi handle caches the one connection its easy handle uses.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  CURLM* multi;
  CURL* easy;
};

class SlotPool {
 public:
  explicit SlotPool(size_t max_idle_per_host) : max_idle_per_host_(max_idle_per_host) {}

  std::unique_ptr<Slot> Take(const std::string& origin) {
    {
      std::lock_guard lock(mu_);
      auto it = idle_.find(origin);
      if (it != idle_.end() && !it->second.empty()) {
        auto slot = std::move(it->second.back());
        it->second.pop_back();
        return slot;
      }
    }
    return std::make_unique<Slot>();
  }

  void Put(const std::string& origin, std::unique_ptr<Slot> slot) {
    std::unique_ptr<Slot> dropped;  // closed outside the lock
    std::lock_guard lock(mu_);
    auto& list = idle_[origin];
    if (list.size() >= max_idle_per_host_) {
      dropped = std::move(slot);
    } else {
      list.push_back(std::move(slot));
    }
  }

 private:
  const size_t max_idle_per_host_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Slot>>> idle_;
};

// "Get", "Put", ...: how request failures name their method.
std::string methodWord(std::string_view method) {
  std::string word(method);
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

std::string_view trimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' ||
                           line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// One request on one slot, from setting the options until the slot goes back to the pool.
class Transfer {
 public:
  Transfer(std::shared_ptr<SlotPool> pool, std::string origin, const Request& request,
           const CurlOptions& options)
      : pool_(std::move(pool)),
        origin_(std::move(origin)),
        slot_(pool_->Take(origin_)),
        ctx_(request.ctx),
        method_(request.method),
        url_(request.url),
        body_(request.body.value_or("")),
        body_stream_(request.body_stream),
        options_(options) {
    prepare(request);
  }
  ~Transfer() { Finish(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  base::Error Start() {
    if (setup_error_) return setup_error_;
    on_done_ = ctx_.OnDone([multi = slot_->multi] { curl_multi_wakeup(multi); });
    if (curl_multi_add_handle(slot_->multi, slot_->easy) != CURLM_OK) {
      return base::Errorf("{}: cannot start the transfer", prefix());
    }
    added_ = true;
    return {};
  }

  base::Error WaitHeaders() {
    if (auto err = drive([this] { return headers_done_; })) return err;
    if (headers_done_) return {};
    if (result_ != CURLE_OK) return transferError();
    return base::Errorf("{}: the connection closed without an answer", prefix());
  }

  base::Result<size_t> Read(char* buffer, size_t size) {
    for (;;) {
      if (offset_ < received_.size()) {
        const size_t n = std::min(size, received_.size() - offset_);
        std::memcpy(buffer, received_.data() + offset_, n);
        offset_ += n;
        if (offset_ == received_.size()) {
          received_.clear();
          offset_ = 0;
        }
        return n;
      }
      if (paused_) {
        paused_ = false;
        // Resuming may hand the held-back bytes to the write callback at once.
        curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
        continue;
      }
      if (done_) {
        if (result_ != CURLE_OK) return base::Fail(transferError());
        return size_t{0};
      }
      if (!added_) return base::Fail(base::Errorf("{}: read on a closed body", prefix()));
      if (auto err = drive([this] { return offset_ < received_.size() || paused_; })) {
        return base::Fail(err);
      }
    }
  }

  // Ends the transfer; a complete one leaves its connection in the pool.
  void Finish() {
    if (!slot_) return;
    on_done_.Reset();
    if (added_) curl_multi_remove_handle(slot_->multi, slot_->easy);
    added_ = false;
    curl_slist_free_all(header_list_);
    header_list_ = nullptr;
    if (done_ && result_ == CURLE_OK) {
      pool_->Put(origin_, std::move(slot_));
    } else {
      slot_.reset();
    }
  }

  int status_code() const { return status_code_; }
  std::string status() const {
    if (!reason_.empty()) return fmt::format("{} {}", status_code_, reason_);
    auto reason =
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status_code_));
    return fmt::format("{} {}", status_code_, std::string_view(reason.data(), reason.size()));
  }
  const Header& header() const { return header_; }
  int64_t content_length() const {
    if (header_.Get("Transfer-Encoding").find("chunked") != std::string::npos) return -1;
    const std::string text = header_.Get("Content-Length");
    if (text.empty()) return -1;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    return (end && *end == '\0' && value >= 0) ? value : -1;
  }

 private:
  std::string prefix() const { return fmt::format("{} \"{}\"", methodWord(method_), url_); }

  void prepare(const Request& request) {
    CURL* easy = slot_->easy;
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);

    const bool body_allowed = method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
    if (body_stream_) {
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::onRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
      if (method_ != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else if (request.body || body_allowed) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body_.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      if (method_ != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else if (method_ == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method_ == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }

    for (const auto& [name, value] : request.header.lines()) {
      if (name.empty() || hasLineBreak(name) || hasLineBreak(value) ||
          name.find(':') != std::string::npos) {
        setup_error_ = base::Errorf("{}: invalid header field {:?}", prefix(), name);
        return;
      }
      // "Name;" is curl's way of sending a header with an empty value.
      appendHeader(value.empty() ? name + ";" : name + ": " + value);
    }
    // No "Expect: 100-continue" round trip before bodies, and no implicit form content type.
    appendHeader("Expect:");
    if (!request.header.Has("Content-Type")) appendHeader("Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_);
  }

  void appendHeader(const std::string& line) {
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }

  // Runs the transfer until `ready`, its end, or the end of the context.
  base::Error drive(const std::function<bool()>& ready) {
    while (!ready() && !done_) {
      if (ctx_.Done()) return base::Wrap(ctx_.Err(), prefix());
      int running = 0;
      CURLMcode code = curl_multi_perform(slot_->multi, &running);
      if (code != CURLM_OK) return base::Errorf("{}: {}", prefix(), curl_multi_strerror(code));
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(slot_->multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = message->data.result;
        }
      }
      if (ready() || done_) break;
      code = curl_multi_poll(slot_->multi, nullptr, 0, 1000, nullptr);
      if (code != CURLM_OK) return base::Errorf("{}: {}", prefix(), curl_multi_strerror(code));
    }
    return {};
  }

  base::Error transferError() const {
    if (ctx_.Done()) return base::Wrap(ctx_.Err(), prefix());
    if (read_error_) return base::Wrap(read_error_, prefix());
    const char* text = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(result_);
    return base::Errorf("{}: {}", prefix(), text);
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new header block: an interim 1xx answer may come before the final one.
      self->header_ = Header();
      self->reason_.clear();
      self->status_code_ = 0;
      std::string_view rest = trimLine(line);
      const size_t space = rest.find(' ');
      if (space != rest.npos) {
        rest = rest.substr(space + 1);
        const size_t next = rest.find(' ');
        self->status_code_ = std::atoi(std::string(rest.substr(0, next)).c_str());
        if (next != rest.npos) self->reason_ = std::string(trimLine(rest.substr(next + 1)));
      }
    } else if (trimLine(line).empty()) {
      if (self->status_code_ >= 200) self->headers_done_ = true;
    } else {
      const size_t colon = line.find(':');
      if (colon != line.npos) {
        self->header_.Add(std::string(trimLine(line.substr(0, colon))),
                          std::string(trimLine(line.substr(colon + 1))));
      }
    }
    return size * count;
  }

  static size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    if (self->received_.size() - self->offset_ >= kMaxBufferedBody) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->received_.append(data, size * count);
    return size * count;
  }

  static size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    auto n = self->body_stream_->Read(buffer, size * count);
    if (!n) {
      self->read_error_ = n.error();
      return CURL_READFUNC_ABORT;
    }
    return *n;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->ctx_.Done() ? 1 : 0;
  }

  std::shared_ptr<SlotPool> pool_;
  std::string origin_;
  std::unique_ptr<Slot> slot_;
  base::Context ctx_;
  std::string method_;
  std::string url_;
  std::string body_;
  std::shared_ptr<Reader> body_stream_;
  CurlOptions options_;

  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  base::Error setup_error_;
  base::Error read_error_;
  base::DoneCallback on_done_;
  bool added_ = false;

  int status_code_ = 0;
  std::string reason_;
  Header header_;
  bool headers_done_ = false;

  std::string received_;
  size_t offset_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

class CurlBody final : public Body {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  base::Result<size_t> Read(char* buffer, size_t size) override {
    if (!transfer_) return base::Fail(base::Error::New("http: read on closed response body"));
    return transfer_->Read(buffer, size);
  }
  void Close() override { transfer_.reset(); }

 private:
  std::unique_ptr<Transfer> transfer_;
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlOptions options)
      : options_(options), pool_(std::make_shared<SlotPool>(options.max_idle_per_host)) {
    globalInit();
  }

  base::Result<Response> RoundTrip(Request& request) override {
    auto transfer = std::make_unique<Transfer>(pool_, URLOrigin(request.url), request, options_);
    if (auto err = transfer->Start()) return base::Fail(err);
    if (auto err = transfer->WaitHeaders()) return base::Fail(err);
    Response response;
    response.StatusCode = transfer->status_code();
    response.Status = transfer->status();
    response.header = transfer->header();
    response.ContentLength = transfer->content_length();
    response.body = std::make_unique<CurlBody>(std::move(transfer));
    return response;
  }

 private:
  CurlOptions options_;
  std::shared_ptr<SlotPool> pool_;
};

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(CurlOptions options) {
  return std::make_shared<CurlTransport>(options);
}

}  // namespace zeduve::tools::remote
