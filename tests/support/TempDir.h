// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes out of scope. CwdGuard switches the working directory and
// switches back.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace qmx {
namespace test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;
  // Writes `content` to file(name) and returns its path.
  std::string write(const std::string& name, const std::string& content) const;
  // Reads a whole file; empty when it does not exist.
  static std::string read(const std::string& path);
  // Lines of a file that end in a newline: a line a child process is still
  // writing (the shell makes the file before it writes) does not count.
  static long completeLines(const std::string& path);

 private:
  std::string path_;
};

class CwdGuard {
 public:
  explicit CwdGuard(const std::string& dir);
  ~CwdGuard();
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  std::string previous_;
};

// Sets (or, with a null value, clears) an environment variable for a scope.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::string previous_;
  bool hadPrevious_;
};

// Test fixture with a TempDir.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir tmp_;
};

}  // namespace test
}  // namespace qmx
