#include "logger/MessageFileCache.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>

namespace qmx {
namespace logger {

namespace {

// One file: read once under its own lock, so that a read of one file never
// holds back loggers that name another.
struct SharedFile {
  std::mutex readLock;
  bool read = false;
  MsgCompFileParser parser;
  // Set after a read that failed for want of descriptors or memory (read
  // without the read lock, so a look-up never waits for a read).
  std::atomic<int> passingFailure{0};
};

struct Cache {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<SharedFile>> files;
};

Cache& cache() {
  // Never destroyed: loggers torn down at exit still let their files go.
  static auto* c = new Cache;
  return *c;
}

// A failure to open that says nothing about the file: a later logger tries
// again rather than sharing it.
bool passingFailure(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

std::string keyOf(const QMX_String& path) {
  std::string key(path.c_str());
  if (!key.empty() && key[0] == '/') return key;
  char cwd[4096];
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) return key;
  return std::string(cwd) + "/" + key;
}

}  // namespace

std::shared_ptr<const MsgCompFileParser> acquireMessageFile(const QMX_String& path,
                                                            const QMX_String& headerFilePath,
                                                            bool* readNow) {
  *readNow = false;
  std::shared_ptr<SharedFile> file;
  int failedBefore = 0;  // the passing failure of the read this one replaces
  {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.lock);
    std::weak_ptr<SharedFile>& slot = c.files[keyOf(path)];
    file = slot.lock();
    if (file != nullptr && file->passingFailure.load() != 0) {
      failedBefore = file->passingFailure.load();
      file = nullptr;  // holders of the failed read keep it
    }
    if (file == nullptr) {
      // Entries of files nobody holds any longer go as new ones come.
      for (auto it = c.files.begin(); it != c.files.end();) {
        it = it->second.expired() && &it->second != &slot ? c.files.erase(it) : std::next(it);
      }
      file = std::make_shared<SharedFile>();
      slot = file;
    }
  }
  {
    std::lock_guard<std::mutex> lock(file->readLock);
    if (!file->read) {
      file->parser.init(path, headerFilePath);
      file->parser.parse();
      file->read = true;
      const int error = file->parser.getOpenErrno();
      if (passingFailure(error)) file->passingFailure.store(error);
      // The same passing failure again is not news.
      *readNow = failedBefore == 0 || file->parser.getOpenErrno() != failedBefore;
    }
  }
  return std::shared_ptr<const MsgCompFileParser>(file, &file->parser);
}

size_t heldMessageFileCount() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.lock);
  size_t n = 0;
  for (const auto& entry : c.files) n += entry.second.expired() ? 0 : 1;
  return n;
}

}  // namespace logger
}  // namespace qmx
