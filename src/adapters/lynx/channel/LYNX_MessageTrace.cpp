#include "adapters/lynx/channel/LYNX_MessageTrace.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/Context/Context.h"
#include "common/Exception/Exception.h"
#include "common/QMX_Vector.h"
#include "config/ConfigNode.h"
#include "foundation/Plat/LogFile.h"
#include "foundation/Support/Util/OSHelpers.h"
#include "foundation/Support/Util/Time.h"
#include "foundation/Util/Struct/KVTHexDump.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"
#include "wire/messages/xnlMsg.h"
#include "wire/trace/xmlDump.h"

namespace qmx {
namespace sessionLayer {

const char* const g_CommentIncomingMsg = "Incoming Message";
const char* const g_CommentOutgoingMsg = "Outgoing Message";
const char* const g_CommentReencodeMsg = "Reencoded Message With Different Version";

namespace {
constexpr uint32_t kFileErrorId = 0xC0002720u;
constexpr uint32_t kHexEncodeFailedId = 0xC0002721u;

struct DomainName {
  const char* name;
  unsigned char domain;
};
const DomainName kDomainNames[] = {
    {"login", 1},       {"directory", 4},     {"dictionary", 5},
    {"marketPrice", 6}, {"marketByOrder", 7}, {"marketByPrice", 8},
    {"marketMaker", 9}, {"symbolList", 10},   {"rankedSymbolList", 11},
    {"history", 12},
};
const unsigned char kNormalDomains[] = {1, 4, 6, 7, 8, 9, 10, 11, 12};

// A decimal number 1-254, else 0.
int domainNumber(const char* text) {
  if (*text == '\0') return 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*end != '\0' || v < 1 || v > 254) return 0;
  return static_cast<int>(v);
}
}  // namespace

LYNX_MessageTrace::LYNX_MessageTrace(const config::ConfigTree* tree, const char* defaultName) {
  // Without an application logger (no configuration) the object stays
  // silent rather than failing.
  logger::ApplicationLogger* app = nullptr;
  try {
    app = logger::ApplicationLogger::acquire(common::Context::getName());
  } catch (const common::Exception&) {
    app = nullptr;
  }
  if (app != nullptr) {
    logger_ = app->createComponentLogger(QMX_String("Connections"));
    app->release();
  }
  readTraceConfiguration(tree, defaultName);
  if (toFile_ && !openFile()) logFileError();
}

LYNX_MessageTrace::~LYNX_MessageTrace() {
  if (file_ != nullptr) fclose(file_);
  if (logger_ != nullptr) logger_->destroy();
}

QMX_String LYNX_MessageTrace::filePath() const {
  QMX_String path(baseName_);
  path.append(".xml");
  return path;
}

void LYNX_MessageTrace::logFileError() {
  if (logger_ != nullptr) {
    logger_->log(kFileErrorId, common::SeverityError, filePath().c_str());
  }
}

// Opened for appending, never through a link, created no wider than 0644,
// without waiting for the reader of a FIFO; anything but a regular file is
// refused.
bool LYNX_MessageTrace::openFile() {
  QMX_String path = filePath();
  int fd = support::openLogFile(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  file_ = fdopen(fd, "a");
  if (file_ == nullptr) {
    ::close(fd);
    return false;
  }
  return true;
}

void LYNX_MessageTrace::readTraceConfiguration(const config::ConfigTree* tree,
                                               const char* defaultName) {
  auto b = [tree](const char* key, bool def) {
    return tree == nullptr ? def : tree->getChildAsBool(QMX_String(key), def);
  };
  auto l = [tree](const char* key, int32_t def) {
    return tree == nullptr ? def : tree->getChildAsLong(QMX_String(key), def);
  };
  toConsole_ = b("traceMsg", false);
  traceRequests_ = b("traceReqMsg", true);
  traceResponses_ = b("traceRespMsg", true);
  traceGeneric_ = b("traceGenericMsg", true);
  filterOutUpdates_ = b("traceFilterOutUpdates", false);
  xml_ = b("traceMsgXml", true);
  hex_ = b("traceMsgHex", false);
  maxMsgSize_ = l("traceMsgMaxMsgSize", 4096);
  toFile_ = b("traceMsgToFile", false);
  multipleFiles_ = b("traceMsgMultipleFiles", false);
  maxFileSize_ = static_cast<uint32_t>(l("traceMsgFileMaxFileSize", 100000000));
  QMX_String fileName =
      tree == nullptr ? QMX_String("")
                      : tree->getChildAsString(QMX_String("traceMsgFileName"), QMX_String(""));
  baseName_ = fileName.empty() ? QMX_String(defaultName) : fileName;
  // Read as every log name is (variables, blanks, relative to the working
  // directory; the folders it needs made). A name that gives no file keeps
  // its text, and its file then cannot be opened (said in the log).
  if (!fileName.empty()) {
    char full[support::QMX_PATH_BUFFER] = {};
    support::QMX_CreateDirectory(fileName.c_str(), full, sizeof full, false);
    if (full[0] != '\0') baseName_ = QMX_String(full);
  }
  std::string pid = "_" + std::to_string(static_cast<unsigned>(getpid()));
  baseName_.append(pid.c_str());

  domains_.clear();
  const common::QMX_Vector<QMX_String>* list = nullptr;
  if (tree != nullptr) {
    list = tree->getChildAsStringList(QMX_String("traceMsgDomains"), QMX_String("normal"), ",");
  }
  auto add = [this](const char* entry) {
    if (strcasecmp(entry, "normal") == 0) {
      for (unsigned char d : kNormalDomains) domains_.push_back(d);
      return;
    }
    if (strcasecmp(entry, "all") == 0) {
      domains_.push_back(1);
      allDomains_ = true;
      return;
    }
    for (const DomainName& n : kDomainNames) {
      if (strcasecmp(entry, n.name) == 0) {
        domains_.push_back(n.domain);
        return;
      }
    }
    int d = domainNumber(entry);
    if (d != 0) domains_.push_back(static_cast<unsigned char>(d));
  };
  if (list == nullptr) {
    add("normal");
  } else {
    for (unsigned i = 0; i < list->size(); ++i) add((*list)[i].c_str());
    delete list;
  }
}

bool LYNX_MessageTrace::passes(const XnlMsg* msg) const {
  switch (msg->msgBase.mClass) {
    case LYNX_MC_REQUEST:
      if (!traceRequests_) return false;
      break;
    case LYNX_MC_GENERIC:
      if (!traceGeneric_) return false;
      break;
    case LYNX_MC_UPDATE:
      if (!traceResponses_ || filterOutUpdates_) return false;
      break;
    default:
      if (!traceResponses_) return false;
      break;
  }
  if (domains_.empty()) return false;
  if (allDomains_) return true;
  for (unsigned char d : domains_) {
    if (d == msg->msgBase.mType) return true;
  }
  return false;
}

void LYNX_MessageTrace::rollOver() {
  support::Time now;
  now.setCurrentTime(0);
  fclose(file_);
  file_ = nullptr;
  char suffix[64];
  snprintf(suffix, sizeof suffix, "_%u%03i.xml", static_cast<unsigned>(now.seconds),
           static_cast<int>(now.milliseconds));
  QMX_String rolled(baseName_);
  rolled.append(suffix);
  support::rollLogFile(filePath().c_str(), rolled.c_str());  // a regular file only
  if (!openFile()) logFileError();
}

void LYNX_MessageTrace::trace(const XnlMsg* msg, const char* comment) {
  QMX_String text(comment);
  trace(msg, comment == nullptr ? nullptr : &text);
}

void LYNX_MessageTrace::trace(const XnlMsg* msg, const QMX_String* comment) {
  if (msg == nullptr) return;
  if (lynxSizeOfMsg(msg, LYNX_COPY_ALL) > maxMsgSize_) return;
  if (!passes(msg)) return;
  std::lock_guard<std::mutex> g(mutex_);
  bool fileFull = false;
  if (toFile_ && file_ != nullptr) {
    long pos = ftell(file_);
    fileFull = pos >= 0 && static_cast<unsigned long>(pos) >= maxFileSize_;
    if (fileFull && multipleFiles_) {
      rollOver();
      fileFull = false;
    }
  }
  if (!xml_ && !hex_) return;
  const bool toFile = toFile_ && file_ != nullptr && !fileFull;
  auto head = [&](FILE* f) {
    if (comment != nullptr) xmlDumpComment(f, comment->c_str());
    xmlDumpTimestamp(f);
  };
  if (toConsole_) head(console_);
  if (toFile) head(file_);
  if (hex_) writeHex(msg, toFile);
  if (xml_) {
    if (toConsole_) decodeMsgToXML(console_, msg, nullptr);
    if (toFile) decodeMsgToXML(file_, msg, nullptr);
  }
  if (toConsole_) {
    fputc('\n', console_);
    fflush(console_);
  }
  if (toFile) {
    fputc('\n', file_);
    fflush(file_);
  }
}

void LYNX_MessageTrace::writeHex(const XnlMsg* msg, bool toFile) {
  std::vector<char> encoded;
  const char* bytes = msg->msgBase.msgBuffer.data;
  int32_t count = static_cast<int32_t>(msg->msgBase.msgBuffer.length);
  if (bytes == nullptr || count == 0) {
    encoded.resize(static_cast<size_t>(lynxSizeOfMsg(msg, LYNX_COPY_ALL)) + 100);
    XnlBuffer out{static_cast<uint32_t>(encoded.size()), encoded.data()};
    XnlEncIterator iter{};
    iter.majorVersion = msg->msgBase.xnlMajorVer;
    iter.minorVersion = msg->msgBase.xnlMinorVer;
    int r = lynxEncodeMsg(&out, &iter, msg);
    if (r < 0) {
      // The dump of this message is skipped; the XML form still follows.
      if (logger_ != nullptr) {
        logger_->log(kHexEncodeFailedId, common::SeverityWarning, baseName_.c_str(),
                     "lynxEncodeMsg failed; hex dump skipped");
      }
      return;
    }
    bytes = encoded.data();
    count = static_cast<int32_t>(iter.curPos - encoded.data());
  }
  std::vector<char> text(static_cast<size_t>(KVTHexDump::buffer_size_needed(count)));
  KVTHexDump dumper;
  dumper.hex_dump(bytes, count, text.data(), static_cast<int32_t>(text.size()));
  if (toConsole_) fprintf(console_, "<!-- Hex Dump\n%s-->\n", text.data());
  if (toFile) fprintf(file_, "<!-- Hex Dump\n%s-->\n", text.data());
}

void LYNX_MessageTrace::xmlComment(const QMX_String& text, bool withTimestamp) {
  if (!xml_ && !hex_) return;
  std::lock_guard<std::mutex> g(mutex_);
  if (toConsole_) {
    xmlDumpComment(console_, text.c_str());
    if (withTimestamp) xmlDumpTimestamp(console_);
    fputc('\n', console_);
    fflush(console_);
  }
  if (toFile_ && file_ != nullptr) {
    long pos = ftell(file_);
    if (pos < 0) return;
    if (static_cast<unsigned long>(pos) > maxFileSize_) {
      if (!multipleFiles_) return;
      rollOver();
      if (file_ == nullptr) return;
    }
    xmlDumpComment(file_, text.c_str());
    if (withTimestamp) xmlDumpTimestamp(file_);
    fputc('\n', file_);
    fflush(file_);
  }
}

}  // namespace sessionLayer
}  // namespace qmx
