/*
 * Runs one HTTP request at a time on a pair of curl handles, pulled along by the calling thread.
 * `Send` configures the easy handle and drives the transfer until the final headers are in; `Read`
 * hands out buffered body bytes and drives on when there are none. Curl's callbacks run inside
 * those calls and leave status, header fields, body bytes and errors in the `Impl`, where the
 * driving loop looks for them. `Close` detaches the handles and gives them to the pool or destroys
 * them. The context is checked between steps, and its end also wakes a waiting poll.
 */
#include "base/curl/transfer.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace base::curl {

namespace {

// A response body kept in memory beyond this pauses the transfer until the caller reads.
constexpr size_t kMaxBufferedBody = 256 * 1024;

// Transfers may be created on several threads at once; `call_once` lets one of them initialize
// curl while the others wait for it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

}  // namespace

struct ConnectionPool::Slot {
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {
    // The slot's multi handle caches the one connection its easy handle uses.
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  // The easy handle goes first. `Transfer::Impl::Close` has by then removed it from the multi
  // handle, which curl requires before either is cleaned up.
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  CURLM* const multi;
  CURL* const easy;
};

ConnectionPool::ConnectionPool(size_t max_idle_per_origin)
    : max_idle_per_origin_(max_idle_per_origin) {}

ConnectionPool::~ConnectionPool() = default;

std::unique_ptr<ConnectionPool::Slot> ConnectionPool::take(const std::string& origin) {
  {
    MutexLock lock(mu_);
    auto it = idle_.find(origin);
    if (it != idle_.end() && !it->second.empty()) {
      // Moving the slot out of the pool gives this transfer sole use of its handles until `put`.
      // The slot returned last is taken first.
      auto slot = std::move(it->second.back());
      it->second.pop_back();
      return slot;
    }
  }
  return std::make_unique<Slot>();
}

void ConnectionPool::put(const std::string& origin, std::unique_ptr<Slot> slot) {
  // Locals are destroyed in reverse order, so declaring this before the lock makes the slot's
  // destructor run after the unlock. Closing a connection may take time that other transfers
  // should not wait for.
  std::unique_ptr<Slot> dropped;  // closed outside the lock
  MutexLock lock(mu_);
  auto& kept = idle_[origin];
  if (kept.size() >= max_idle_per_origin_) {
    dropped = std::move(slot);
  } else {
    kept.push_back(std::move(slot));
  }
}

// Curl holds raw pointers to this object and its buffers while a transfer runs, so it must stay at
// one address. `Transfer` owns it through a pointer and can therefore be moved freely.
class Transfer::Impl {
 public:
  Impl(Context ctx, Request request, std::shared_ptr<ConnectionPool> pool, std::string origin)
      : ctx_(std::move(ctx)),
        request_(std::move(request)),
        pool_(std::move(pool)),
        origin_(std::move(origin)) {
    globalInit();
    // Assigned in the body, not in the initializer list, because creating a slot calls curl and
    // has to follow `globalInit`.
    slot_ = pool_ ? pool_->take(origin_) : std::make_unique<ConnectionPool::Slot>();
  }
  ~Impl() { Close(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Error Send() {
    if (!slot_->multi || !slot_->easy) {
      return Error::New("cannot start the transfer: libcurl could not allocate its handles");
    }
    if (auto err = prepare()) return err;
    // The callback may run on the cancelling thread and uses the multi handle directly, so `Close`
    // must withdraw it before the slot goes to another transfer or is destroyed.
    on_done_ = ctx_.OnDone([multi = slot_->multi] { curl_multi_wakeup(multi); });
    if (curl_multi_add_handle(slot_->multi, slot_->easy) != CURLM_OK) {
      return Error::New("cannot start the transfer");
    }
    added_ = true;
    if (auto err = drive([this] { return headers_done_; })) return err;
    // Tested before `result_`: a transfer that got its headers and then failed still has an
    // answer, and `Read` reports the failure after the bytes that did arrive.
    if (headers_done_) return {};
    if (result_ != CURLE_OK) return transferError();
    return Error::New("the connection closed without an answer");
  }

  // Each round tries the cheapest source first: buffered bytes, then bytes held back by a pause,
  // then the recorded end, and last the network. Bytes received before a failure are thus
  // delivered before its error.
  Result<size_t> Read(char* buffer, size_t size) {
    if (!slot_) return Fail(Error::New("read on a closed body"));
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
        // Cleared before resuming, since the write callback may run inside `curl_easy_pause` and
        // set it again.
        paused_ = false;
        // Resuming may hand the held-back bytes to the write callback at once.
        curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
        continue;
      }
      if (done_) {
        if (result_ != CURLE_OK) return Fail(transferError());
        return size_t{0};
      }
      if (!added_) return Fail(Error::New("read on a closed body"));
      if (auto err = drive([this] { return offset_ < received_.size() || paused_; })) {
        return Fail(err);
      }
    }
  }

  // The first check makes repeated calls harmless. The order matters: stop the wake-up callback,
  // detach the easy handle, and only then free the header list, which curl does not copy.
  void Close() {
    if (!slot_) return;
    on_done_.Reset();
    if (added_) curl_multi_remove_handle(slot_->multi, slot_->easy);
    added_ = false;
    curl_slist_free_all(header_list_);
    header_list_ = nullptr;
    // Only a transfer that curl finished without error leaves its connection ready for another
    // request. One stopped halfway still has answer bytes on the way, so its slot is destroyed and
    // the connection with it.
    if (pool_ && done_ && result_ == CURLE_OK) {
      pool_->put(origin_, std::move(slot_));
    } else {
      slot_.reset();
    }
  }

  int status_code() const { return status_code_; }
  const std::string& reason() const { return reason_; }
  const HeaderFields& header() const { return header_; }

 private:
  Error prepare() {
    CURL* easy = slot_->easy;
    const std::string& method = request_.method;
    // A pooled handle still carries the options of its last transfer, including pointers to that
    // transfer's memory. The reset drops them but keeps live connections.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request_.connect_timeout.count()));
    if (request_.time_limit) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request_.time_limit->count()));
    }
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // The progress callback is how the end of the context aborts a running transfer.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);

    const bool body_allowed = method == "POST" || method == "PUT" || method == "PATCH";
    if (request_.body_source) {
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Impl::onRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
      // Curl sends an upload as PUT, so other methods need their name set explicitly.
      if (method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (request_.body || body_allowed) {
      // Without a body pointer curl would ask the read callback for the POST data; an empty string
      // gives it a pointer and a length of 0. Curl does not copy these bytes, so they stay in
      // `request_`.
      if (!request_.body) request_.body.emplace();
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_.body->data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request_.body->size()));
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      // Tells curl not to expect a body. Setting only the method name would leave it waiting for
      // the bytes that a HEAD answer's Content-Length announces.
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool has_content_type = false;
    for (const auto& [name, value] : request_.header) {
      // A line break in a field would start another header line, and a colon in the name would
      // move the point where name and value split.
      if (name.empty() || hasLineBreak(name) || hasLineBreak(value) ||
          name.find(':') != std::string::npos) {
        return Errorf("invalid header field {:?}", name);
      }
      has_content_type = has_content_type || strcasecmp(name.c_str(), "Content-Type") == 0;
      // "Name;" is curl's way of sending a field with an empty value.
      appendHeader(value.empty() ? name + ";" : name + ": " + value);
    }
    // "Name:" removes a field curl would add on its own.
    appendHeader("Expect:");
    // For a POST, curl would otherwise add a form content type of its own.
    if (!has_content_type) appendHeader("Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_);
    return {};
  }

  void appendHeader(const std::string& line) {
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }

  // Runs the transfer until `ready`, its end, or the end of the context.
  Error drive(const std::function<bool()>& ready) {
    while (!ready() && !done_) {
      if (ctx_.Done()) return ctx_.Err();
      int running = 0;
      CURLMcode code = curl_multi_perform(slot_->multi, &running);
      if (code != CURLM_OK) return Error::New(curl_multi_strerror(code));
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(slot_->multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = message->data.result;
        }
      }
      // The callbacks run inside `curl_multi_perform` and may just have made `ready` true; polling
      // now would delay bytes already at hand.
      if (ready() || done_) break;
      // The context's end wakes the poll (curl_multi_wakeup); the timeout only bounds a missed
      // wake-up.
      code = curl_multi_poll(slot_->multi, nullptr, 0, 1000, nullptr);
      if (code != CURLM_OK) return Error::New(curl_multi_strerror(code));
    }
    return {};
  }

  Error transferError() const {
    // An abort by a callback reaches curl's result as a generic code, so the context's error and
    // the body source's error are looked up first. Curl's own message comes last, with the code's
    // standard text when the buffer is empty.
    if (ctx_.Done()) return ctx_.Err();
    if (read_error_) return read_error_;
    return Error::New(error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(result_));
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new header block: an interim 1xx answer may come before the final one.
      self->header_.clear();
      self->reason_.clear();
      self->status_code_ = 0;
      // "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; "HTTP/2 204" has no second space, so
      // its reason stays empty.
      std::string_view rest = trimLine(line);
      const size_t space = rest.find(' ');
      if (space != rest.npos) {
        rest = rest.substr(space + 1);
        const size_t next = rest.find(' ');
        self->status_code_ = std::atoi(std::string(rest.substr(0, next)).c_str());
        if (next != rest.npos) self->reason_ = std::string(trimLine(rest.substr(next + 1)));
      }
    } else if (trimLine(line).empty()) {
      // A blank line ends a header block. After a 103 block the wait goes on, and the next status
      // line clears what that block left.
      if (self->status_code_ >= 200) self->headers_done_ = true;
    } else {
      const size_t colon = line.find(':');
      if (colon != line.npos) {
        self->header_.emplace_back(std::string(trimLine(line.substr(0, colon))),
                                   std::string(trimLine(line.substr(colon + 1))));
      }
    }
    return size * count;
  }

  static size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    // The limit is tested before appending, so the buffer can pass it by one chunk: with 262143
    // unread bytes the next chunk is still taken, with 262144 it is refused. Curl keeps a refused
    // chunk and delivers it again after the resume.
    if (self->received_.size() - self->offset_ >= kMaxBufferedBody) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->received_.append(data, size * count);
    return size * count;
  }

  static size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto n = self->request_.body_source(buffer, size * count);
    if (!n) {
      // Curl learns only that reading was aborted; the source's own error is kept here for
      // `transferError`.
      self->read_error_ = n.error();
      return CURL_READFUNC_ABORT;
    }
    return *n;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Impl*>(user)->ctx_.Done() ? 1 : 0;
  }

  const Context ctx_;
  // Kept for the whole transfer, because curl reads the body from it while sending.
  Request request_;
  const std::shared_ptr<ConnectionPool> pool_;  // null: the slot is the transfer's own
  const std::string origin_;
  std::unique_ptr<ConnectionPool::Slot> slot_;

  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  Error read_error_;
  DoneCallback on_done_;
  bool added_ = false;

  int status_code_ = 0;
  std::string reason_;
  HeaderFields header_;
  bool headers_done_ = false;

  std::string received_;
  size_t offset_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

Transfer::Transfer(Context ctx, Request request)
    : impl_(std::make_unique<Impl>(std::move(ctx), std::move(request), nullptr, std::string())) {}

Transfer::Transfer(Context ctx, Request request, std::shared_ptr<ConnectionPool> pool,
                   std::string origin)
    : impl_(std::make_unique<Impl>(std::move(ctx), std::move(request), std::move(pool),
                                   std::move(origin))) {}

Transfer::~Transfer() = default;
Transfer::Transfer(Transfer&&) noexcept = default;
Transfer& Transfer::operator=(Transfer&&) noexcept = default;

Error Transfer::Send() { return impl_->Send(); }
int Transfer::status_code() const { return impl_->status_code(); }
const std::string& Transfer::reason() const { return impl_->reason(); }
const HeaderFields& Transfer::header() const { return impl_->header(); }
Result<size_t> Transfer::Read(char* buffer, size_t size) { return impl_->Read(buffer, size); }
void Transfer::Close() { impl_->Close(); }

Result<Answer> Fetch(const Context& ctx, Request request, size_t max_body) {
  Transfer transfer(ctx, std::move(request));
  if (auto err = transfer.Send()) return Fail(err);
  Answer answer{.status_code = transfer.status_code()};
  char buffer[16 * 1024];
  for (;;) {
    auto n = transfer.Read(buffer, sizeof buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) return answer;
    // Checked before appending, so the body never grows past the limit: with `max_body` 100000 and
    // 98304 bytes held, 1696 more are accepted and 1697 fail. Returning early destroys the
    // transfer and closes its connection.
    if (answer.body.size() + *n > max_body) {
      return Fail(Errorf("the answer's body is larger than {} bytes", max_body));
    }
    answer.body.append(buffer, *n);
  }
}

}  // namespace base::curl
