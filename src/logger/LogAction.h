// Log actions: where a component logger sends each formatted line.
//
// FileLogAction appends lines to one log file with a size limit and keeps one
// older generation beside it (the path with ".OLD" appended). One exists per
// application logger that writes a file; every file log action of the process
// shares one lock, so opening, roll-over and the writes of one line are never
// interleaved with another line.
//
// MonitorLogAction hands a line to one logger monitor, which turns it into
// events for the monitor's clients. A component logger re-points its one
// monitor action at each monitor in turn, under its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/QMX_String.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace support {
class Mutex;
}  // namespace support

namespace logger {

using common::QMX_String;

class AppLoggerMonitorImpl;
class SpecialLogWriter;

class LogAction {
 public:
  virtual ~LogAction() = default;
  // Component name and message-file name; the toolkit's actions ignore both.
  virtual bool registerMessageFile(const QMX_String& componentName,
                                   const QMX_String& messageFile) = 0;
};

class FileLogAction : public LogAction {
 public:
  // Limits below 8000 bytes are raised to 8000; a negative limit means
  // 1048576. Opens the file at once (see init()).
  FileLogAction(const QMX_String& fileName, int32_t maxSize);
  // Closes the file.
  ~FileLogAction() override;
  FileLogAction(const FileLogAction&) = delete;
  FileLogAction& operator=(const FileLogAction&) = delete;

  bool registerMessageFile(const QMX_String&, const QMX_String&) override { return true; }

  // Works out the path (missing directories are created), moves an existing
  // file to the ".OLD" path (replacing an older one) and creates the file
  // empty. An empty name gives "qmx.log" in the working directory, and so
  // does a configured name that cannot be opened: a directory, a link (never
  // followed), a folder that cannot be made or written or is a file, a FIFO
  // with no reader (never waited for). That is said in one line on stderr,
  // naming it and the path used instead, and the same line opens the log. A
  // path that names a device, a FIFO or a socket is written as it is: never
  // moved, replaced or emptied, here or at a roll-over. When "qmx.log"
  // cannot be created either, a banner goes to stderr and the action stays
  // without a file.
  void init(const QMX_String& fileName, int32_t maxSize);

  // Appends `text` and one line feed; the other arguments are already part of
  // the text. When the line and its line feed would take the file past its
  // limit, the file is
  // first rolled over to ".OLD" and recreated. A single line longer than the
  // limit is written whole into a file of its own (the file then exceeds the
  // limit by that line; the next line rolls it over). A line that reaches the
  // limit exactly is written without roll-over.
  // A device or FIFO never holds the caller: its lines are written on a
  // thread of its own, which holds up to 1 MiB of lines its reader has not
  // taken yet. A line for which that has no room is dropped and counted, and
  // so are the lines held when the reader has gone or the device refuses
  // the write (said once on stderr, with the reason); a line with the count
  // goes before the next line after them. A line it took in part is
  // finished before anything else, so a reader sees whole lines only. When
  // the log closes (destroyed, or init() again), the reader has up to one
  // second to take the lines still held; the lines lost that no count in
  // the log names are then said on stderr in one line.
  // False when the line did not reach the file (or that thread): no file is
  // open (creation failed earlier), the roll-over could not recreate the
  // file, a write failed (disk full, size limit), or the line was dropped.
  bool processLogMessage(const QMX_String& componentName, uint32_t messageId,
                         common::CommonErrorSeverityType severity, const QMX_String& text);

  const QMX_String& getPath() const { return _path; }
  const QMX_String& getBackupPath() const { return _backupPath; }
  uint32_t getMaxSize() const { return _maxSize; }
  // Bytes written since the file was created, line ends included.
  uint32_t getCountedSize() const;
  bool isOpen() const;
  // Waits until the lines handed so far to a device or FIFO have gone to it
  // or been dropped; false when that takes longer than `ms`. True at once
  // for a regular file. Not while init() may run on another thread.
  bool waitWritten(int ms);

  // The lock every file log action shares. Never destroyed, so it outlives
  // every logger torn down at process exit.
  static support::Mutex& fileLogLock();

 private:
  // Takes `path` (and its ".OLD" name) as the log's, rolls it over and opens it.
  // Closes the log: a device or FIFO's writer first gives its reader the
  // time to take what it holds; the lines lost that no count in the log
  // names are said on standard error.
  void closeLocked();
  bool openAt(const QMX_String& path);
  bool openFile();
  bool writeLocked(const char* data, size_t length);
  bool writeAll(const char* data, size_t length);
  bool writeSpecial(const char* data, size_t length);
  bool putSpecial(const std::string& bytes);

  int _fd = -1;
  int _openFlags = 0;
  QMX_String _path;
  QMX_String _backupPath;
  uint32_t _maxSize = 0;
  uint64_t _countedSize = 0;
  bool _special = false;  // the path names a device, FIFO or socket
  // Device or FIFO only: its writer thread, or, when none could be had,
  // what is written without waiting.
  std::unique_ptr<SpecialLogWriter> _writer;
  uint64_t _dropped = 0;      // lines dropped since it last took one
  std::string _pending;       // unwritten end of the last line it took in part
  bool _refusalSaid = false;  // a refused write was said on standard error
  std::string _lineBuffer;
};

class MonitorLogAction : public LogAction {
 public:
  MonitorLogAction() = default;
  ~MonitorLogAction() override = default;

  bool registerMessageFile(const QMX_String&, const QMX_String&) override { return true; }

  // The monitor the next processLogMessage() goes to (borrowed).
  void setAppLoggerMonitor(AppLoggerMonitorImpl* monitor) { _monitor = monitor; }
  // Raises a logger event at the current monitor; true. The caller holds the
  // monitors' class mutex (see ApplicationLoggerImpl.h).
  bool processLogMessage(const QMX_String& componentName, uint32_t messageId,
                         common::CommonErrorSeverityType severity, const QMX_String& text);

 private:
  AppLoggerMonitorImpl* _monitor = nullptr;
};

}  // namespace logger
}  // namespace qmx
