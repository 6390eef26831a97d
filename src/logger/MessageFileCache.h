// The message files of the process, each read once and shared by every
// component logger that names it.
//
// A file is read by the first logger that asks for it; loggers that ask
// while it is being read wait for that one read and share its result, and
// every later logger shares it without opening the file at all. The result
// (texts, problems, or why the file could not be opened) stays as long as a
// logger holds it; when the last holder lets it go, the next logger that
// names the file reads it again, so a process that ended all its loggers
// and starts again sees a corrected or newly installed file.
//
// A read that failed only for want of descriptors or memory is not shared:
// the next logger that names the file tries again (and says nothing when
// it fails the same way).
//
// Files are told apart by path (a relative path taken against the working
// directory of the moment). Any thread may call acquireMessageFile.
#pragma once

#include <memory>

#include "logger/MsgCompFileParser.h"

namespace qmx {
namespace logger {

// The parsed file at `path` (completed with ".mc" as the reader completes
// it). *readNow is set true for the one caller whose call read the file,
// so that what the read found is told once, and false for the others.
// Never null.
std::shared_ptr<const MsgCompFileParser> acquireMessageFile(const QMX_String& path,
                                                            const QMX_String& headerFilePath,
                                                            bool* readNow);

// Number of message files held at present (for tests).
size_t heldMessageFileCount();

}  // namespace logger
}  // namespace qmx
