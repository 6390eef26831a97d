#include "support/TempDir.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qmx {
namespace test {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/qmx-test-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + templ);
  }
  path_ = templ;
}

namespace {

// Gives the owner every right on `dir` and on each folder below it, so that
// folders the code under test made read-only can be emptied. Only real
// folders are changed: a link is never followed (a link to a device or a
// system file keeps that file's mode), and files need no rights of their
// own to be removed.
void makeRemovable(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type;
    if (it->symlink_status(type).type() == fs::file_type::directory) makeRemovable(it->path());
  }
}

}  // namespace

TempDir::~TempDir() {
  std::error_code ec;
  makeRemovable(path_);
  // Removes links themselves, never what they point to.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string p = file(name);
  std::ofstream out(p, std::ios::binary);
  out << content;
  return p;
}

std::string TempDir::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

CwdGuard::CwdGuard(const std::string& dir) {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) throw std::runtime_error("getcwd failed");
  previous_ = buf;
  if (chdir(dir.c_str()) != 0) throw std::runtime_error("chdir failed: " + dir);
}

CwdGuard::~CwdGuard() {
  if (chdir(previous_.c_str()) != 0) std::perror("chdir back");
}

EnvGuard::EnvGuard(const char* name, const char* value) : name_(name) {
  const char* old = getenv(name);
  hadPrevious_ = old != nullptr;
  if (old) previous_ = old;
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

EnvGuard::~EnvGuard() {
  if (hadPrevious_) {
    setenv(name_.c_str(), previous_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

long TempDir::completeLines(const std::string& path) {
  const std::string text = read(path);
  return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace test
}  // namespace qmx
