// A fresh folder for a test's or a benchmark's files, removed with all it holds when destroyed.
#pragma once

#include <string>

namespace tests::testing {

class TempDir {
 public:
  // Makes <temp>/<prefix>-XXXXXX; throws std::runtime_error when it cannot.
  explicit TempDir(const std::string& prefix = "ydb-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Leaves the folder and what it holds in place when destroyed: a failed run's files, for
  // whoever reads the failure.
  void Keep() { keep_ = true; }
  // Writes `content` to the file `name` in the folder and returns the file's path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace tests::testing
