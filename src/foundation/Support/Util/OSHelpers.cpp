#include "foundation/Support/Util/OSHelpers.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/Plat/Clock.h"

namespace qmx {
namespace support {
namespace {

constexpr size_t kMaxExpanded = 2047;
constexpr size_t kPlaceholderSlack = 25;
constexpr size_t kMaxExpandedName = 260;
constexpr size_t kMaxReplacement = 499;
// As wide as the log files (0644) need: whoever may read a file may reach it.
constexpr mode_t kDirectoryMode = 0755;

// Copies `s` into out[outSize] when it fits with its terminator, else leaves
// out empty. Returns whether it fitted.
bool copyOut(const std::string& s, char* out, size_t outSize) {
  if (out == nullptr || outSize == 0) return false;
  if (s.size() >= outSize) {
    out[0] = '\0';
    return false;
  }
  memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

bool isDirectory(const char* path) {
  struct stat st;
  return path != nullptr && path[0] != '\0' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// The first entry of a directory list under which `remainder` is readable,
// else the whole list. `withSlash` puts a '/' between entry and remainder.
std::string lookupDirectoryList(const std::string& value, const std::string& remainder,
                                bool withSlash) {
  static const char kSeparators[] = " :\n\t\r";
  size_t pos = 0;
  while (pos < value.size()) {
    size_t end = value.find_first_of(kSeparators, pos);
    if (end == std::string::npos) end = value.size();
    if (end > pos) {
      std::string entry = value.substr(pos, end - pos);
      std::string candidate = entry + (withSlash ? "/" : "") + remainder;
      if (readable(candidate)) return entry;
    }
    pos = end + 1;
  }
  return value;
}

std::string canonical(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    bool afterSlash = !out.empty() && out.back() == '/';
    if (afterSlash && s[i] == '.' && i + 1 < n && s[i + 1] == '/') {
      i += 2;  // "/./" -> "/"
      continue;
    }
    if (afterSlash && i > 0 && s[i] == '.' && i + 2 < n && s[i + 1] == '.' && s[i + 2] == '/') {
      // "dir/../" removes dir; directly below the root it is dropped.
      if (out.size() > 1) {
        out.pop_back();
        out.resize(out.rfind('/') + 1);
      }
      i += 3;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// Full path as a string; empty on any failure.
std::string fullPath(const char* path) {
  if (path == nullptr) return std::string();
  std::string in(path);
  std::string expanded;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == ' ') continue;
    if (c != '$') {
      expanded += c;
      continue;
    }
    // $NAME runs to the next '/', which belongs to the reference: it follows
    // only text the variable gave. A variable that is unset or empty drops
    // out with its '/' (and any more written straight after it), so
    // "$UNSET/logs/q.log" stays relative (logs/q.log under the working
    // directory) instead of becoming /logs/q.log.
    size_t end = in.find('/', i + 1);
    if (end == std::string::npos) end = in.size();
    std::string name = in.substr(i + 1, end - i - 1);
    std::string rest = end < in.size() ? in.substr(end + 1) : std::string();
    const char* value = name.empty() ? nullptr : getenv(name.c_str());
    const std::string text = value != nullptr ? lookupDirectoryList(value, rest, true) : "";
    expanded += text;
    if (end < in.size() && !text.empty()) {
      expanded += '/';
    } else {
      while (end + 1 < in.size() && in[end + 1] == '/') ++end;
    }
    i = end;
    if (expanded.size() > kMaxExpanded) return std::string();
  }
  if (expanded.size() > kMaxExpanded || expanded.empty()) return std::string();
  if (expanded[0] != '/') {
    std::vector<char> cwd(4096);
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE || cwd.size() > (1u << 20)) return std::string();
      cwd.resize(cwd.size() * 2);
    }
    expanded = std::string(cwd.data()) + "/" + expanded;
  }
  return canonical(expanded);
}

void createLevels(const std::string& path) {
  std::string norm;
  for (char c : path) {
    if (c == '\\') c = '/';
    if (c == '/' && !norm.empty() && norm.back() == '/') continue;
    norm += c;
  }
  for (size_t i = 1; i < norm.size(); ++i) {
    if (norm[i] == '/') mkdir(norm.substr(0, i).c_str(), kDirectoryMode);
  }
  mkdir(norm.c_str(), kDirectoryMode);
}

std::string processName() {
  int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  char buf[64];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return std::string();
  std::string name(buf, static_cast<size_t>(n));
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  return name;
}

std::string replacementFor(char letter) {
  switch (letter) {
    case 'A':
    case 'a': {
      std::string name = processName();
      return name.size() > kMaxReplacement ? std::string() : name;
    }
    case 'P':
    case 'p':
      return std::to_string(static_cast<long>(getpid()));
    case 'T':
    case 't':
      return std::to_string(static_cast<long long>(realtimeNs() / 1000000000));
    default:
      return std::string();
  }
}

bool isPlaceholder(char c) {
  return c == 'A' || c == 'a' || c == 'P' || c == 'p' || c == 'T' || c == 't';
}

// The text of a heap copy of `s` after placeholder expansion.
std::string expandPlaceholders(const std::string& s) {
  unsigned capacity = static_cast<unsigned>(s.size() + kPlaceholderSlack);
  char* text = new char[capacity];
  memcpy(text, s.c_str(), s.size() + 1);
  QMX_SearchAndReplace(0, static_cast<unsigned>(s.size()), text, capacity);
  std::string out(text);
  delete[] text;
  return out;
}

}  // namespace

char* QMX_STRTOK(char* text, const char* delimiters, char*& next) {
  if (text == nullptr) return nullptr;
  text += strspn(text, delimiters);
  if (*text == '\0') {
    next = nullptr;
    return nullptr;
  }
  char* end = text + strcspn(text, delimiters);
  if (*end != '\0') {
    *end = '\0';
    next = end + 1;
  } else {
    next = nullptr;
  }
  return text;
}

wchar_t* QMX_WCSTOK(wchar_t* text, const wchar_t* delimiters, wchar_t*& next) {
  if (text == nullptr) return nullptr;
  text += wcsspn(text, delimiters);
  if (*text == L'\0') {
    next = nullptr;
    return nullptr;
  }
  wchar_t* end = text + wcscspn(text, delimiters);
  if (*end != L'\0') {
    *end = L'\0';
    next = end + 1;
  } else {
    next = nullptr;
  }
  return text;
}

bool QMX_GetDefaultUserName(char* buffer, unsigned size) {
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = '\0';
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t scratchSize = hint > 0 ? static_cast<size_t>(hint) : 16384;
  for (;;) {
    std::vector<char> scratch(scratchSize);
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc = getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &found);
    if (rc == ERANGE && scratchSize < (1u << 20)) {
      scratchSize *= 2;
      continue;
    }
    if (rc != 0 || found == nullptr || entry.pw_name == nullptr || entry.pw_name[0] == '\0') {
      return false;
    }
    return copyOut(entry.pw_name, buffer, size);
  }
}

bool QMX_WriteDirectory(const char* path) {
  if (path == nullptr) return false;
  size_t len = strlen(path);
  if (len == 0 || len >= QMX_MAX_DIRECTORY) return false;
  createLevels(path);
  return true;
}

bool QMX_checkValidName(const char* name) {
  return name == nullptr || strpbrk(name, "\"*:<>?|") == nullptr;
}

void QMX_getEnvironment(const char* name, const char* file, char* out, size_t outSize) {
  if (out == nullptr || outSize == 0) return;
  out[0] = '\0';
  const char* value = name != nullptr ? getenv(name) : nullptr;
  if (value == nullptr) return;
  copyOut(lookupDirectoryList(value, file != nullptr ? file : "", false), out, outSize);
}

void QMX_getFullPath(const char* path, char* out, size_t outSize) {
  if (out == nullptr || outSize == 0) return;
  copyOut(fullPath(path), out, outSize);
}

unsigned QMX_CreateDirectory(const char* path, char* out, unsigned outSize, bool expand) {
  // `out` receives the full path only when it fits and is not a directory.
  auto deliver = [&](const std::string& full) {
    if (outSize == 0 || out == nullptr) return;
    if (copyOut(full, out, outSize) && isDirectory(out)) out[0] = '\0';
  };
  if (isDirectory(path)) {
    deliver(std::string());
    return 1;
  }
  std::string full = fullPath(path);
  if (full.size() >= QMX_PATH_BUFFER) full.clear();
  if (full.empty()) {
    deliver(full);
    return 1;
  }
  if (expand) {
    if (full.size() + kPlaceholderSlack > QMX_MAX_DIRECTORY) {
      full.clear();
    } else {
      std::string expanded = expandPlaceholders(full);
      if (expanded.size() < kMaxExpandedName) {
        full = expanded;
      } else if (expanded.size() > QMX_MAX_DIRECTORY) {
        full.clear();
      }  // else too long for a file name: keep the unexpanded path
    }
  }
  if (full.empty() || full.back() == '/' || full.back() == '\\') {
    // A name ending in a separator names a folder, not a file: there is no
    // file to give, and nothing is made for it, neither the folder nor the
    // folders above it.
    deliver(std::string());
    return 1;
  }
  const size_t slash = full.rfind('/');
  const std::string dir = slash == 0 ? std::string("/") : full.substr(0, slash);
  if (dir.size() >= QMX_MAX_DIRECTORY) {
    deliver(std::string());
    return 1;
  }
  createLevels(dir);
  // The folder must be one: a writable regular file in its place would pass
  // the access test, and the file could then be made nowhere.
  deliver(isDirectory(dir.c_str()) && access(dir.c_str(), W_OK) == 0 ? full : std::string());
  return 1;
}

void QMX_SearchAndReplace(unsigned start, unsigned count, char*& text, unsigned& capacity) {
  if (text == nullptr) return;
  size_t len = strlen(text);
  size_t i = start;
  size_t left = count;
  while (left >= 3 && i + 2 < len) {
    if (text[i] != '{' || text[i + 2] != '}' || !isPlaceholder(text[i + 1])) {
      ++i;
      --left;
      continue;
    }
    std::string rep = replacementFor(text[i + 1]);
    if (len + rep.size() + 1 > capacity) {
      unsigned bigger = static_cast<unsigned>(len + rep.size() + kPlaceholderSlack);
      char* moved = new char[bigger];
      memcpy(moved, text, len + 1);
      delete[] text;
      text = moved;
      capacity = bigger;
    }
    memmove(text + i + rep.size(), text + i + 3, len - i - 3 + 1);
    memcpy(text + i, rep.data(), rep.size());
    len = len - 3 + rep.size();
    i += rep.size();
    left -= 3;
  }
}

void QMX_FormatOptionString(const char* src, char* dst, unsigned size) {
  if (dst == nullptr || size == 0) return;
  dst[0] = '\0';
  if (src == nullptr) return;
  size_t len = strlen(src);
  if (size < len + kPlaceholderSlack) return;
  copyOut(expandPlaceholders(src), dst, size);
}

void QMX_GetProcessName(char* dst, unsigned size) {
  if (dst == nullptr || size == 0) return;
  copyOut(processName(), dst, size);
}

int64_t QMX_GetFileSize(const char* path) {
  if (path == nullptr) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  off_t end = lseek(fd, 0, SEEK_END);
  close(fd);
  return end < 0 ? -1 : static_cast<int64_t>(end);
}

void QMX_GetFullFromPath(const char* path, char* dst, unsigned size) {
  if (dst == nullptr) return;
  std::string full = fullPath(path);
  if (!full.empty() && full.size() < QMX_PATH_BUFFER && full.size() < size) {
    memcpy(dst, full.c_str(), full.size() + 1);
  }
}

}  // namespace support
}  // namespace qmx
