// A human-readable debugging trace written to a file of its own.
//
// Each record carries the local time, the source file and line of the trace
// point, a level and a formatted message. When the bytes written to the file
// exceed the maximum size, the file is moved aside to <path>.OLD (replacing an
// older backup) and started afresh, so at most two files of one tracer exist
// and each stays within the maximum size plus one record.
//
// Trace files are created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW), so a
// planted file or link at the name is never written through. A tracer has no
// lock; its owner writes from one thread.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace qmx {
namespace support {

class Tracer {
 public:
  // Longest record, without the terminator.
  static constexpr size_t kMaxRecord = 1223;
  // Longest formatted message, without the terminator.
  static constexpr size_t kMaxMessage = 1023;

  Tracer();
  virtual ~Tracer();
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Stores the level (16 bits; 0 = tracing off, nothing is created) and the
  // maximum size in bytes, then creates the trace file
  //   <directory>/<baseName>_<pid>_<thread id>_<seconds>_<n>.log
  // with n = 0 in `directory` (TEMP, else TMP, else /tmp when null or
  // empty). When that fails it tries n = 1, 2, ... in the temporary directory
  // while the names are taken. Returns false, with tracing off, when no file
  // could be created there (an unwritable or missing directory, a name too
  // long).
  bool init(const char* directory, const char* baseName, int64_t maxSize, int level);

  // Writes one record when tracing is on and `level` is at most the
  // configured level; a null format gives an empty message. Returns whether
  // the whole record reached the file.
  bool TraceMsg(short level, const char* file, long line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  // The configured level: callers skip composing records above it.
  short level() const { return level_; }
  // Path of the trace file (empty before a successful init).
  const std::string& path() const { return path_; }
  // Bytes written to the current file since it was (re)opened.
  int64_t written() const { return written_; }
  // The folders the last init tried, in order: the one asked for, then the
  // temporary directory when that differs and was tried. The file is in the
  // last one when init succeeded.
  const std::vector<std::string>& triedFolders() const { return triedFolders_; }

 private:
  bool writeAll(const char* data, size_t len);
  void rollOver();

  int16_t level_;
  int fd_;  // -1: no file
  int64_t maxSize_;
  int64_t written_;
  std::string path_;
  int openFlags_;
  std::vector<std::string> triedFolders_;
};

}  // namespace support
}  // namespace qmx
