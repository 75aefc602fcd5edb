/*
 * Holds what the services share: the session registry, query and state logging, the check made on
 * incoming calls, and helpers that fill responses. A registry's mutex guards its map and the
 * closed and attached flags it changes. Close and CloseAll mark sessions closed and signal a
 * condition that WaitClosed sleeps on, which is how one call ends another call's stream. Sessions
 * are shared pointers, so a call that found one can go on using it after it has left the map.
 */
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "base/hex.h"
#include "base/mutex.h"
#include "base/percent.h"
#include "tools/ydb-lite/services.h"

namespace tools::ydb_lite {
namespace {

// Returns two digits per byte, high half first: 16 bytes give 32 characters, and the byte 0xAB
// becomes "ab".
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  std::string out;
  for (unsigned char c : raw) {
    out += base::kLowerHexDigits[c >> 4];
    out += base::kLowerHexDigits[c & 15];
  }
  return out;
}

// Tells a missing header (nothing) from one sent with an empty value.
std::optional<std::string> header(const grpc::ServerContext& context, const char* name) {
  const auto& metadata = context.client_metadata();
  auto it = metadata.find(name);
  if (it == metadata.end()) return std::nullopt;
  // Copies with an explicit length because gRPC metadata values are not null-terminated.
  return std::string(it->second.data(), it->second.size());
}

}  // namespace

std::shared_ptr<Session> SessionRegistry::Create() {
  auto session = std::make_shared<Session>();
  // The node id inside the session id lets SDKs route session calls, as with YDB's own ids.
  session->id = "ydb://session/3?node_id=" + std::to_string(node_id_) + "&id=" + randomHex(16);
  {
    base::MutexLock lock(mutex_);
    sessions_[session->id] = session;
  }
  // Called with the mutex released, as in Close: Open(), which LogState uses, takes that same
  // mutex.
  notify("session opened");
  return session;
}

// Returns null for an unknown or closed id. The session may be closed by another call right after
// this returns.
std::shared_ptr<Session> SessionRegistry::Find(const std::string& id) const {
  base::MutexLock lock(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Returns true for exactly one caller per session; later or concurrent calls with the same id get
// false.
bool SessionRegistry::Close(const std::string& id) {
  {
    base::MutexLock lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    // Set before erasing because a waiter in WaitClosed watches this flag through its own pointer,
    // not the map.
    it->second->closed = true;
    sessions_.erase(it);
    changed_.NotifyAll();
  }
  notify("session closed");
  return true;
}

size_t SessionRegistry::Open() const {
  base::MutexLock lock(mutex_);
  return sessions_.size();
}

// Ends all sessions at server shutdown, without a notification for each one.
void SessionRegistry::CloseAll() {
  base::MutexLock lock(mutex_);
  for (auto& [id, session] : sessions_) session->closed = true;
  sessions_.clear();
  // Stays set, so a WaitClosed that begins after this point returns at once instead of waiting for
  // a signal already sent.
  shut_down_ = true;
  changed_.NotifyAll();
}

// Checks and claims under one lock, so only one stream can win a session. The claim is not given
// back here: AttachSession closes the session when its stream ends.
bool SessionRegistry::Attach(const std::shared_ptr<Session>& session) {
  base::MutexLock lock(mutex_);
  if (session->attached || session->closed) return false;
  session->attached = true;
  return true;
}

// Blocks until the session closes, the registry shuts down or `cancelled` returns true.
// Cancellation does not signal the condition, hence the wait of at most 100 ms between checks.
void SessionRegistry::WaitClosed(const std::shared_ptr<Session>& session,
                                 const std::function<bool()>& cancelled) {
  base::MutexLock lock(mutex_);
  while (!session->closed && !shut_down_) {
    (void)changed_.WaitFor(mutex_, std::chrono::milliseconds(100));  // closed, or look again
    // Skips the callback when the wait ended because of a close.
    if (session->closed || shut_down_) break;
    // The callback runs without the mutex, so it cannot hold up other session calls; the loop then
    // tests the flags again under the lock.
    lock.Unlock();
    bool gone = cancelled();
    lock.Lock();
    if (gone) break;
  }
}

// Feeds two independent outputs, standard error and the log file; either may be on without the
// other.
void ServiceState::RecordQueryText(const std::string& text) const {
  if (options.log_query_text) {
    std::cerr << "ydb-lite: query text " + std::to_string(text.size()) + ": " + text + "\n";
  }
  // A negative descriptor means that no log file is open.
  if (query_log_fd < 0) return;
  std::string line = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      line += '\\';
      line += c;
    } else if (byte < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      line += "\\u00";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xF];
    } else {
      line += c;
    }
  }
  line += "\"\n";
  // One write per line: appends of several servers to one file do not interleave.
  if (::write(query_log_fd, line.data(), line.size()) < 0) {
    std::cerr << "ydb-lite: cannot append to --query-log: " + std::string(std::strerror(errno)) +
                     "\n";
  }
}

void ServiceState::LogState(const std::string& event) const {
  // Keeps events from concurrent calls from mixing. The counts are read one after another, so they
  // need not describe a single instant.
  base::MutexLock lock(log_mutex);
  std::cerr << "ydb-lite: " + event + "; sessions open: " + std::to_string(query_sessions.Open()) +
                   " query, " + std::to_string(table_sessions.Open()) +
                   " table; queries running: " + std::to_string(running_queries.load()) + "\n";
}

// Checks the database before the login, so a wrong database name is reported as NOT_FOUND even
// with bad credentials. Callers must stop when the result is not ok.
CallCheck CheckCall(const grpc::ServerContext& context, const ServiceState& state) {
  CallCheck check;
  auto database = header(context, "x-ydb-database");
  if (!database || database->empty()) {
    return {Ydb::StatusIds::BAD_REQUEST, "the x-ydb-database header is required", ""};
  }
  // The header may arrive percent-encoded, so it is decoded before the comparison: "%2Flocal"
  // matches "/local".
  if (const std::string name = base::PercentDecodeLenient(*database);
      name != state.options.database) {
    return {Ydb::StatusIds::NOT_FOUND, "database " + name + " not found", ""};
  }
  // Without authentication the call passes here and no user name is filled in.
  if (!state.auth.enabled()) return check;
  std::string reason;
  // A missing ticket is verified as an empty one, so Verify supplies the reason for that case too.
  auto user = state.auth.Verify(header(context, "x-ydb-auth-ticket").value_or(""), &reason);
  if (!user) return {Ydb::StatusIds::UNAUTHORIZED, reason, ""};
  check.user = *user;
  return check;
}

void AddIssue(google::protobuf::RepeatedPtrField<Ydb::Issue::IssueMessage>* issues,
              const std::string& message) {
  auto* issue = issues->Add();
  issue->set_message(message);
  issue->set_severity(1);
}

// Fills the operation envelope as already finished, so the client need not poll for it. An empty
// message adds no issue, and a null result leaves the result field unset.
void SetOperation(Ydb::Operations::Operation* operation, int status, const std::string& message,
                  const google::protobuf::Message* result) {
  operation->set_ready(true);
  operation->set_status(static_cast<Ydb::StatusIds::StatusCode>(status));
  if (!message.empty()) AddIssue(operation->mutable_issues(), message);
  // Packs the result into a protobuf Any, which records its type for the client to unpack.
  if (result != nullptr) operation->mutable_result()->PackFrom(*result);
}

}  // namespace tools::ydb_lite
