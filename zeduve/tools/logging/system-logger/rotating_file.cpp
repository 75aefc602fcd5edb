/*
 * Appends log bytes to a size-limited file, moves a full file aside under a UTC time stamp, and
 * compresses or deletes such backups on a second thread. Writes run under `mu_`, opening or
 * rotating the file first when the bytes would not fit. Opening and rotating set `mill_pending_`
 * under `mill_mu_` and wake `millLoop`, which runs `millOnce` without that lock so that writers
 * need not wait for compression. Rotation times live only in the backup names: `formatStamp`
 * writes them and `parseStamp` reads them back, so the two must change together. `FileOutput` puts
 * a batching writer in front of the file.
 */
#include "zeduve/tools/logging/system-logger/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "zeduve/tools/fd_write.h"

namespace zeduve::tools::logging::system_logger {
namespace {

using std::chrono::system_clock;

// Only the length matters, 23 characters: `parseStamp` rejects text of any other length before
// scanning it.
constexpr std::string_view kTimeLayoutSample = "2006-01-02T15-04-05.000";

// The reason comes from `errno` as it stands at this call, so a call made in between can change
// it.
base::Error errnoError(std::string_view what, std::string_view path) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(errno));
}

struct PathParts {
  std::string dir;     // "" for the working directory, else ending without a slash
  std::string prefix;  // base name without extension, then "-"
  std::string ext;     // ".log"
};

// Both the names of new backups and the search in `millOnce` build on these parts:
// "/var/log/app.log" gives "/var/log", "app-" and ".log".
PathParts splitPath(const std::string& path) {
  PathParts parts;
  const size_t slash = path.rfind('/');
  std::string name = path;
  if (slash != std::string::npos) {
    // Cutting before a slash at position 0 would leave "", which stands for the working directory
    // and not for the root.
    parts.dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  const size_t dot = name.rfind('.');
  // A leading dot belongs to the name: ".hidden" gives the prefix ".hidden-" and no extension.
  if (dot != std::string::npos && dot != 0) {
    parts.ext = name.substr(dot);
    name.resize(dot);
  }
  parts.prefix = name + "-";
  return parts;
}

// Appends in place: g++ 12 at -O3 misreads `"/" + std::string(...)` as an overlapping copy.
std::string joinPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  // An empty `dir` must not gain a slash, or a relative name would move to the root.
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

// Like `mkdir -p` with mode 0755 for every folder it creates.
base::Error makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? base::Error{} : base::Errorf("mkdir {}: not a directory", dir);
  }
  // Parents come first: "/a/b" recurses into "/a", whose only slash is at 0, which ends the
  // recursion.
  const size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash != 0) {
    if (base::Error err = makeDirs(dir.substr(0, slash))) return err;
  }
  // EEXIST is no failure, since something else may have made the folder after the `stat` above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errnoError("mkdir", dir);
  return {};
}

// Fixed-width UTC fields, largest first, make names sort by time: 1741083330123 ms becomes
// "2025-03-04T10-15-30.123".
std::string formatStamp(system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms.count() % 1000);
}

std::optional<system_clock::time_point> parseStamp(std::string_view text) {
  if (text.size() != kTimeLayoutSample.size()) return std::nullopt;
  std::tm tm{};
  int ms = 0;
  int consumed = 0;
  const std::string copy(text);
  // `%n` is not counted in the result, so 7 means that the seven fields were read. The length
  // check catches a short last field: "2025-03-04T10-15-30.12x" yields seven fields but consumes
  // 22 of 23 characters.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%n", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &consumed) != 7 ||
      consumed != static_cast<int>(copy.size())) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // `timegm` reads the fields as UTC, matching `gmtime_r` in `formatStamp`; a local-time
  // conversion would shift the ages.
  return system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

// `lstat` looks at the name itself, so a symbolic link without a target still counts as taken.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The source is removed only once the target is complete and closed; an error while compressing
// removes the target and keeps the source.
base::Error gzipFile(const std::string& source, const std::string& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errnoError("open", source);
  struct stat st;
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return errnoError("stat", source);
  }
  const mode_t mode = st.st_mode & 07777;
  // O_TRUNC lets a later run start over on a partial target that a crash left behind.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return errnoError("open", target);
  }
  ::fchmod(out, mode);
  // On success `gz` takes over `out`, and `gzclose` closes it; only the failure branch closes
  // `out` itself.
  gzFile gz = gzdopen(out, "wb");
  base::Error err;
  if (gz == nullptr) {
    ::close(out);
    err = base::Errorf("gzip {}: cannot start compression", target);
  } else {
    std::vector<char> buffer(1 << 16);
    while (true) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errnoError("read", source);
        break;
      }
      if (n == 0) break;
      if (gzwrite(gz, buffer.data(), static_cast<unsigned>(n)) != n) {
        err = base::Errorf("gzip {}: write failed", target);
        break;
      }
    }
    // `gzclose` writes out what is still buffered, so a full disk may show only here. An earlier
    // error takes precedence.
    if (gzclose(gz) != Z_OK && !err) err = base::Errorf("gzip {}: close failed", target);
  }
  ::close(in);
  if (err) {
    ::unlink(target.c_str());
    return err;
  }
  if (::unlink(source.c_str()) != 0) return errnoError("remove", source);
  return {};
}

// The background thread has no caller to return an error to, so it goes to standard error.
void reportMillFailure(const base::Error& err) {
  (void)WriteAll(STDERR_FILENO, fmt::format("log file clean-up: {}\n", err));
}

}  // namespace

// `mill_thread_` is declared last, so the lock, condition and flags that `millLoop` uses exist
// before the thread starts. The file itself is opened by the first write or `Rotate`.
RotatingFile::RotatingFile(RotatingFileOptions options)
    : options_(std::move(options)), mill_thread_([this] { millLoop(); }) {}

RotatingFile::~RotatingFile() {
  {
    base::MutexLock lock(mill_mu_);
    stopping_ = true;
  }
  mill_cv_.NotifyAll();
  // `millLoop` looks at `mill_pending_` before it returns, so a request made just before
  // destruction is still carried out.
  mill_thread_.join();
  base::MutexLock lock(mu_);
  close();
}

// An `fd_` of -1 means that no file is open, and makes the next write go through
// `openExistingOrNew`.
void RotatingFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Error RotatingFile::Write(std::string_view bytes) {
  base::MutexLock lock(mu_);
  return writeLocked(bytes);
}

// With a limit of 100 and 60 bytes in the open file, three lines of 20 go out as one write of 40,
// then a rotation and a write of 20.
base::Error RotatingFile::WriteLines(std::string_view lines) {
  // Where the line that starts at `from` ends, its line feed included.
  const auto line_end = [&lines](size_t from) {
    const size_t feed = lines.find('\n', from);
    return feed == std::string_view::npos ? lines.size() : feed + 1;
  };
  base::MutexLock lock(mu_);
  base::Error first_error;
  while (!lines.empty()) {
    // The longest run of whole lines that fits the current file; a line that fits no more
    // goes alone and rotates the file.
    size_t run = line_end(0);
    // Without an open file `size_` says nothing about the file on disk, so the first line goes
    // alone and `writeLocked` sets `size_`.
    if (fd_ >= 0) {
      // The subtraction is unsigned and would wrap to a huge room if `size_` were above the limit.
      const uint64_t room = options_.max_size > size_ ? options_.max_size - size_ : 0;
      for (size_t next; run < lines.size() && (next = line_end(run)) <= room;) run = next;
    }
    if (base::Error err = writeLocked(lines.substr(0, run))) {
      // Without an open file the other lines would fail the same way, one attempt each.
      if (fd_ < 0) return err;
      // A failed run is skipped, not retried; the caller learns of the first error only.
      if (!first_error) first_error = err;
    }
    lines.remove_prefix(run);
  }
  return first_error;
}

// If opening or rotating fails, `fd_` stays -1 and the next write tries to open the file again.
base::Error RotatingFile::writeLocked(std::string_view bytes) {
  if (bytes.size() > options_.max_size) {
    return base::Errorf("write length {} exceeds maximum file size {}", bytes.size(),
                        options_.max_size);
  }
  // At a limit of 100, 95 + 5 bytes stay in the file while 96 + 5 go to a new one; the bytes of
  // one call are not split between files.
  if (fd_ < 0) {
    if (base::Error err = openExistingOrNew(bytes.size())) return err;
  } else if (size_ + bytes.size() > options_.max_size) {
    close();
    if (base::Error err = openNew()) return err;
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", options_.path);
    }
    // `write` may take fewer bytes than asked, so `size_` grows by what was taken and stays right
    // if a later round fails.
    size_ += static_cast<uint64_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// This also moves aside a file that exists on disk but has not been opened yet.
base::Error RotatingFile::Rotate() {
  base::MutexLock lock(mu_);
  close();
  return openNew();
}

base::Error RotatingFile::openExistingOrNew(size_t write_len) {
  {
    // Backups left by an earlier run are compressed and cleaned up too.
    base::MutexLock lock(mill_mu_);
    mill_pending_ = true;
  }
  mill_cv_.NotifyAll();
  struct stat st;
  // A missing file and one without enough room take the same path, as `openNew` finds out itself
  // whether there is something to rename.
  if (::stat(options_.path.c_str(), &st) != 0 ||
      static_cast<uint64_t>(st.st_size) + write_len > options_.max_size) {
    return openNew();
  }
  fd_ = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) return openNew();  // unusable as it is: move it aside and start anew
  size_ = static_cast<uint64_t>(st.st_size);
  return {};
}

std::string RotatingFile::backupName(system_clock::time_point at) const {
  const PathParts parts = splitPath(options_.path);
  // Two rotations within one millisecond would otherwise overwrite a backup.
  for (;; at += std::chrono::milliseconds(1)) {
    const std::string name = joinPath(parts.dir, parts.prefix + formatStamp(at) + parts.ext);
    // The ".gz" name counts as taken too: `millOnce` sees two files with one stamp as one backup,
    // and compression would overwrite the older one.
    if (!exists(name) && !exists(name + ".gz")) return name;
  }
}

// The caller must have closed the old descriptor, because `fd_` is overwritten here.
base::Error RotatingFile::openNew() {
  const std::string& path = options_.path;
  if (base::Error err = makeDirs(splitPath(path).dir)) return err;
  mode_t mode = 0600;
  struct stat st;
  const bool replacing = ::stat(path.c_str(), &st) == 0;
  if (replacing) {
    mode = st.st_mode & 07777;
    const std::string backup = backupName(options_.now());
    // The rename must precede the open below, whose O_TRUNC would otherwise empty the log.
    if (::rename(path.c_str(), backup.c_str()) != 0) return errnoError("rename", path);
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd_ < 0) return errnoError("open", path);
  // The process's umask must not narrow the permissions taken over from the rotated file.
  ::fchmod(fd_, mode);
  // Best effort: an unprivileged process usually cannot give a file to another owner, and logging
  // goes on regardless.
  if (replacing) (void)!::fchown(fd_, st.st_uid, st.st_gid);
  size_ = 0;
  if (replacing) {
    {
      base::MutexLock lock(mill_mu_);
      mill_pending_ = true;
    }
    mill_cv_.NotifyAll();
  }
  return {};
}

void RotatingFile::WaitIdle() {
  base::MutexLock lock(mill_mu_);
  // Both flags are needed, since `millLoop` clears `mill_pending_` before the work starts.
  mill_cv_.Wait(mill_mu_, [this]() REQUIRES(mill_mu_) { return !mill_pending_ && !mill_running_; });
}

void RotatingFile::millLoop() {
  base::MutexLock lock(mill_mu_);
  while (true) {
    mill_cv_.Wait(mill_mu_, [this]() REQUIRES(mill_mu_) { return mill_pending_ || stopping_; });
    if (!mill_pending_) return;  // stopping with nothing left to do
    // Cleared before the run, so a rotation during `millOnce` sets it again and causes another
    // run.
    mill_pending_ = false;
    mill_running_ = true;
    lock.Unlock();
    millOnce();
    lock.Lock();
    mill_running_ = false;
    // The loop and `WaitIdle` share one condition, so all waiters are woken.
    mill_cv_.NotifyAll();
  }
}

// Works from a fresh folder listing and the constant `options_`, so it needs no lock and also
// finds backups of earlier runs.
void RotatingFile::millOnce() {
  const PathParts parts = splitPath(options_.path);
  struct Backup {
    std::string name;
    system_clock::time_point time;
    bool compressed;
  };
  std::vector<Backup> backups;
  DIR* dir = ::opendir(parts.dir.empty() ? "." : parts.dir.c_str());
  if (dir == nullptr) return;
  while (const dirent* item = ::readdir(dir)) {
    std::string_view name = item->d_name;
    if (!name.starts_with(parts.prefix)) continue;
    bool compressed = false;
    std::string_view stamp = name.substr(parts.prefix.size());
    // The ".gz" test must come first: with an empty extension the plain test below matches any
    // name. The 3 removed below is the length of ".gz".
    if (stamp.ends_with(parts.ext + ".gz")) {
      compressed = true;
      stamp.remove_suffix(parts.ext.size() + 3);
    } else if (stamp.ends_with(parts.ext)) {
      stamp.remove_suffix(parts.ext.size());
    } else {
      continue;
    }
    if (auto time = parseStamp(stamp)) backups.push_back({std::string(name), *time, compressed});
  }
  ::closedir(dir);
  // Newest first is what the counting below relies on; it also puts the two forms of one backup
  // side by side.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  const auto cutoff = options_.now() - options_.max_age;
  int kept = 0;
  // These point into `backups`, which must not grow or be reordered from here on.
  std::vector<const Backup*> to_compress;
  for (size_t i = 0; i < backups.size(); ++i) {
    const Backup& backup = backups[i];
    // A backup caught between rename and compression exists twice; it counts once.
    const bool duplicate = i > 0 && backups[i - 1].time == backup.time;
    bool remove = false;
    if (!duplicate) ++kept;
    // With a limit of 3, the fourth distinct stamp raises `kept` to 4 and goes. A duplicate leaves
    // the count alone and so shares its twin's fate.
    if (options_.max_backups > 0 && kept > options_.max_backups) remove = true;
    if (options_.max_age.count() > 0 && backup.time < cutoff) remove = true;
    const std::string path = joinPath(parts.dir, backup.name);
    if (remove) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        reportMillFailure(errnoError("remove", path));
      }
    } else if (options_.compress && !backup.compressed) {
      // Compression waits until the deletions are done, which frees their disk space first.
      to_compress.push_back(&backup);
    }
  }
  for (const Backup* backup : to_compress) {
    const std::string path = joinPath(parts.dir, backup->name);
    if (base::Error err = gzipFile(path, path + ".gz")) reportMillFailure(err);
  }
}

// The lambda holds `this`, so the object must stay at its address; the deleted copying of
// `RotatingFile` ensures that.
FileOutput::FileOutput(RotatingFileOptions options)
    : file_(std::move(options)),
      writer_([this](std::string_view lines) { return file_.WriteLines(lines); }) {}

base::Error FileOutput::Write(const Record&, std::string_view line) { return writer_.Write(line); }

void FileOutput::WriteHeldLines() { writer_.Flush(); }

}  // namespace zeduve::tools::logging::system_logger
