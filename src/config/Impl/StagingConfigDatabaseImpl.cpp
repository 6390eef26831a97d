#include "config/Impl/StagingConfigDatabaseImpl.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/Exception/InvalidUsageException.h"
#include "common/MessageTexts.h"
#include "config/ConfigFiles.h"
#include "config/ConfigLeafNodes.h"
#include "config/ConfigSoftlink.h"
#include "config/ConfigWarnings.h"
#include "config/Impl/ConfigLeafImpl.h"
#include "config/Impl/ConfigSoftlinkImpl.h"
#include "config/Impl/ConfigWarningsImpl.h"
#include "foundation/Plat/RegularFile.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace config {

using common::GeneralExceptionStatus;
using common::throwUsageErrorf;

namespace {

constexpr size_t kLineBuffer = 4096;
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// Every load failure is a usage error of a call not allowed now.
constexpr GeneralExceptionStatus::State kLoadRefused = GeneralExceptionStatus::StateNotAllowedNow;

// An empty node path or leaf name from the caller.
[[noreturn]] void refuseEmpty(const QMX_String& text) {
  common::throwUsageError(GeneralExceptionStatus::StateInvalidCall, text);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isWhite(char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A value read as a number, and refused as "Invalid long value format"
// when it is not one: a digit, or a sign or point followed by a digit. A
// sign followed by a point is no number ("+.5" is refused as a value).
bool beginsLikeANumber(const char* v) {
  return isDigit(v[0]) || ((v[0] == '+' || v[0] == '-' || v[0] == '.') && isDigit(v[1]));
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct StagingDeleter {
  void operator()(StagingConfigDatabaseImpl* db) const { db->destroy(); }
};

// Text between the outer double quotes of a quoted value of at least two
// characters; null otherwise.
char* unquote(char* text) {
  size_t n = std::strlen(text);
  if (n < 2 || text[0] != '"' || text[n - 1] != '"') return nullptr;
  text[n - 1] = '\0';
  return text + 1;
}

// The absolute directory that holds the file `path` names; empty when it
// cannot be worked out.
QMX_String directoryOf(const QMX_String& path) {
  char* full = ::realpath(path.c_str(), nullptr);
  if (full == nullptr) return QMX_String();
  std::string text(full);
  std::free(full);
  size_t slash = text.rfind('/');
  if (slash == std::string::npos) return QMX_String();
  text.resize(slash == 0 ? 1 : slash);
  return QMX_String(text.c_str());
}

}  // namespace

StagingConfigDatabase* StagingConfigDatabase::create() { return new StagingConfigDatabaseImpl; }

const QMX_String& loadedFileDirectory(const StagingConfigDatabase& staging) {
  return static_cast<const StagingConfigDatabaseImpl&>(staging).fileDirectory();
}

QMX_String whyNothingLoaded(const StagingConfigDatabase& staging) {
  return static_cast<const StagingConfigDatabaseImpl&>(staging).whyNothingLoaded();
}

QMX_String StagingConfigDatabaseImpl::whyNothingLoaded() const {
  if (_pStagingTreeRoot != nullptr || _loadedFile.empty()) return QMX_String();
  std::string text =
      std::string(_loadedFile.c_str()) +
      (_loadedLines == 0 ? " is empty" : " holds no setting (no line of the form name = value)");
  return QMX_String(text.c_str());
}

StagingConfigDatabaseImpl::~StagingConfigDatabaseImpl() {
  closeRecorded();
  if (_pStagingTreeRoot != nullptr) _pStagingTreeRoot->destroy();
}

void StagingConfigDatabaseImpl::closeRecorded() {
  if (_stream != nullptr) {
    std::fclose(_stream);  // closes _fd with it
  } else if (_fd != -1) {
    ::close(_fd);
  }
  _stream = nullptr;
  _fd = -1;
}

bool StagingConfigDatabaseImpl::load(ConfigRepositoryType type, const QMX_String& location) {
  if (location.empty()) {
    throwUsageErrorf(kLoadRefused,
                     "NULL configuration location specified in class [%s] in method [%s]",
                     "StagingConfigDatabase", "load(...)");
  }
  if (type == flatFile) {
    // What the file is warned about is told only when it loads: a load that
    // fails takes its warnings with it.
    ConfigWarningBatch warnings;
    std::vector<FileId> chain;
    bool loaded = loadFromFlatFile(location, true, chain);
    _loadedFile = location;
    _loadedLines = _loadingLine;
    _fileDirectory = directoryOf(location);
    warnings.keep();
    return loaded;
  }
  if (type == registry) return loadFromRegistry(location);
  throwUsageErrorf(kLoadRefused,
                   "INVALID enumeration specified in class [%s] in method [%s] enum type: [%s]",
                   "StagingConfigDatabase", "load(...)", "ConfigRepositoryType");
}

bool StagingConfigDatabaseImpl::loadFromRegistry(const QMX_String&) {
  throwUsageErrorf(kLoadRefused,
                   "UNIX does not support loading StagingConfigDatabase from registry. See [%s]",
                   "load(...)");
}

std::FILE* StagingConfigDatabaseImpl::openFile(const QMX_String& path, bool topLevel) {
  if (path.empty()) {
    throwUsageErrorf(kLoadRefused, "Cannot open configuration file for [%s], reason: [%s]",
                     "hardlink", "Empty file name");
  }
  if (topLevel) closeRecorded();
  // Read only when it is a regular file, opened without waiting: a FIFO with
  // no writer would block the opening thread, a FIFO or a device would never
  // end, a directory would read as empty.
  int fd = support::openRegularFile(path.c_str());
  if (fd < 0) {
    int err = errno;
    const char* reason = err == ENOENT                    ? "File does not exist."
                         : err == EISDIR || err == EINVAL ? "Not a regular file"
                                                          : std::strerror(err);
    throwUsageErrorf(kLoadRefused, "Cannot open configuration file for [%s], reason: [%s]",
                     path.c_str(), reason);
  }
  std::FILE* stream = ::fdopen(fd, "r");
  if (stream == nullptr) {
    ::close(fd);
    return nullptr;
  }
  if (topLevel) {
    _fd = fd;
    _stream = stream;
  }
  return stream;
}

bool StagingConfigDatabaseImpl::loadFromFlatFile(const QMX_String& path, bool topLevel,
                                                 std::vector<FileId>& chain) {
  std::FILE* opened = openFile(path, topLevel);
  if (opened == nullptr) {
    throwUsageErrorf(kLoadRefused, "Cannot open configuration file for [%s], reason: [%s]",
                     path.c_str(), "Failed to open file");
  }
  // The stream is closed on every way out, also when a line fails.
  struct Closer {
    StagingConfigDatabaseImpl* self;
    std::FILE* stream;
    bool topLevel;
    ~Closer() {
      if (topLevel) {
        self->closeRecorded();
      } else {
        std::fclose(stream);
      }
    }
  } closer{this, opened, topLevel};

  struct stat info;
  if (::fstat(::fileno(opened), &info) == 0) {
    for (const FileId& id : chain) {
      if (id.device == info.st_dev && id.inode == info.st_ino) {
        throwUsageErrorf(kLoadRefused, "Hard-link loop detected for configuration file [%s]",
                         path.c_str());
      }
    }
    chain.push_back(FileId{info.st_dev, info.st_ino});
  }

  // Each line is read whole, however long: a long line is never split into
  // two settings.
  struct LineBuffer {
    char* text = nullptr;
    size_t capacity = 0;
    ~LineBuffer() { std::free(text); }
  } line;
  bool nothingRead = true;
  _loadingFile = path;
  _loadingLine = 0;
  while (::getline(&line.text, &line.capacity, opened) >= 0) {
    nothingRead = false;
    ++_loadingLine;
    // Editors that save UTF-8 may begin the file with a byte order mark;
    // left in place it would become part of the first line's key.
    char* text = line.text;
    if (_loadingLine == 1 && std::strncmp(text, kByteOrderMark, sizeof kByteOrderMark - 1) == 0)
      text += sizeof kByteOrderMark - 1;
    handleLine(text, chain);
  }
  return !nothingRead;
}

void StagingConfigDatabaseImpl::handleLine(char* line, std::vector<FileId>& chain) {
  char* p = line;
  while (isBlank(*p)) ++p;
  if (*p == '#') return;

  char* equals;
  if (*p == '"') {
    char* quote = std::strchr(p + 1, '"');
    if (quote == nullptr) return;
    equals = std::strchr(quote + 1, '=');
  } else {
    equals = std::strchr(p, '=');
  }
  if (equals == nullptr) return;

  *equals = '\0';
  char* name = p;
  trunTrailBlanks(name);
  size_t nameLength = std::strlen(name);
  if (nameLength >= 2 && name[0] == '"' && name[nameLength - 1] == '"') {
    name[nameLength - 1] = '\0';
    ++name;
  }

  char* value = trunHeaderBlanks(equals + 1);
  trunTrailBlanks(value);

  // A setting needs a node name: a line naming nothing, or a path whose last
  // component is empty, is refused.
  QMX_String path(name);
  if (path.empty() || parseLeafName(path).empty()) {
    throwUsageErrorf(kLoadRefused, "Invalid configuration parameter name [%s], value [%s]", name,
                     value);
  }

  size_t valueLength = std::strlen(value);
  if (valueLength >= 1 && value[0] == '"' && value[valueLength - 1] == '"') {
    QMX_String text;
    if (valueLength > 2) text = QMX_String(value + 1, static_cast<int>(valueLength - 2), true);
    if (!setString(path, text)) warnNotSet(path);
    return;
  }

  if (beginsLikeANumber(value)) {
    char written[kLineBuffer];
    std::snprintf(written, sizeof(written), "%s", value);
    if (!isLong(value)) {
      throwUsageErrorf(kLoadRefused, "Invalid long value format for paramter [%s], value [%s]",
                       name, written);
    }
    // A whole number is kept 64 bits wide, whatever reads it: a reader of a
    // narrower value warns about the key it cannot take and keeps its default,
    // and a key nothing reads never stops the load. Past 64 bits the
    // conversion gives the nearest 64-bit value, which the log names.
    errno = 0;
    long long number = std::strtoll(value, nullptr, 10);
    if (errno == ERANGE) warnPastLongRange(path, written, number);
    if (!setLong(path, static_cast<int64_t>(number))) warnNotSet(path);
    return;
  }

  if (strcasecmp(value, "true") == 0) {
    if (!setBool(path, true)) warnNotSet(path);
    return;
  }
  if (strcasecmp(value, "false") == 0) {
    if (!setBool(path, false)) warnNotSet(path);
    return;
  }

  static const char kSoftlink[] = "softlink:";
  static const char kHardlink[] = "hardlink:";
  if (std::strncmp(value, kSoftlink, sizeof(kSoftlink) - 1) == 0) {
    char* rest = trunHeaderBlanks(value + sizeof(kSoftlink) - 1);
    char* target = unquote(rest);
    if (target == nullptr)
      throwUsageErrorf(kLoadRefused, "Invalid softlink value format. See [%s][%s]", name, rest);
    if (!setSoftlink(path, QMX_String(target), QMX_String())) warnNotSet(path);
    return;
  }
  if (std::strncmp(value, kHardlink, sizeof(kHardlink) - 1) == 0) {
    char* rest = trunHeaderBlanks(value + sizeof(kHardlink) - 1);
    char* file = unquote(rest);
    if (file == nullptr)
      throwUsageErrorf(kLoadRefused, "Invalid hardlink value format. See [%s]", name);
    if (chain.size() > static_cast<size_t>(kMaxHardlinkDepth)) {
      throwUsageErrorf(kLoadRefused, "Hard-links nested too deeply for [%s][%s]", name, file);
    }
    std::unique_ptr<StagingConfigDatabaseImpl, StagingDeleter> linked(
        new StagingConfigDatabaseImpl);
    size_t depth = chain.size();
    bool loaded = linked->loadFromFlatFile(QMX_String(file), false, chain);
    chain.resize(depth);
    // A file of comments only loads without giving a tree.
    bool placed = loaded && linked->getRoot() != nullptr && setHardlink(path, linked->getRoot());
    if (!placed)
      throwUsageErrorf(kLoadRefused, "Fail to open the hard-link file for [%s][%s]", name, file);
    return;
  }

  throwUsageErrorf(kLoadRefused,
                   "Invalid configuration value format for parameter [%s], value [%s]", name,
                   value);
}

namespace {

// The node of the staging tree at `path` itself (a softlink as the link, not
// its target); null when there is none.
const ConfigNode* nodeAt(const ConfigTreeImpl* root, const QMX_String& path,
                         const QMX_String& leaf) {
  if (root == nullptr) return nullptr;
  const char* text = path.c_str();
  int n = static_cast<int>(path.length());
  if (n > 0 && text[n - 1] == '\\') --n;
  int last = n - 1;
  while (last >= 0 && text[last] != '\\') --last;
  const ConfigNode* parent = root;
  if (last > 0) parent = root->getNode(QMX_String(text, last, true));
  if (parent == nullptr || parent->getType() != treeNode) return nullptr;
  // The staging tree holds only ConfigTreeImpl trees; the name index finds
  // the first child of that name, as a walk over the children would.
  const auto* tree = static_cast<const ConfigTreeImpl*>(static_cast<const ConfigTree*>(parent));
  const ConfigTreeImpl::childrenPair* entry = tree->findChild(leaf);
  return entry == nullptr ? nullptr : entry->node->getConfigNode();
}

// A value as the file writes it.
std::string valueAsWritten(const ConfigNode& node) {
  switch (node.getType()) {
    case longNode:
      return std::to_string(static_cast<const ConfigLong&>(node).getValue());
    case boolNode:
      return static_cast<const ConfigBool&>(node).getValue() ? "true" : "false";
    case stringNode:
      return std::string("\"") + static_cast<const ConfigString&>(node).getValue().c_str() + "\"";
    case softlinkNode:
      return std::string("softlink:\"") +
             static_cast<const ConfigSoftlink&>(node).getTargetNodename().c_str() + "\"";
    default:
      return std::string();
  }
}

}  // namespace

void StagingConfigDatabaseImpl::warnPastLongRange(const QMX_String& path, const char* written,
                                                  int64_t applies) const {
  warnConfiguration(std::string("Configuration key ") + path.c_str() + " in " +
                    _loadingFile.c_str() + " line " + std::to_string(_loadingLine) + " is " +
                    written + ", past the range of a 64-bit long; " + std::to_string(applies) +
                    " applies");
}

void StagingConfigDatabaseImpl::warnNotSet(const QMX_String& path) const {
  std::string where = std::string(_loadingFile.c_str()) + " line " + std::to_string(_loadingLine);
  std::string text = std::string("Configuration key ") + path.c_str();
  const ConfigNode* first = nodeAt(_pStagingTreeRoot, path, parseLeafName(path));
  if (first == nullptr) {
    // A name on the way is a value or a link.
    text += " in " + where + " is not set: a name in its path is not a group of keys";
  } else if (first->getType() == treeNode) {
    text += " is written again in " + where + "; it names a group of keys, which applies";
  } else {
    text += " is written again in " + where + "; the first value " + valueAsWritten(*first) +
            " applies";
  }
  warnConfiguration(text);
}

QMX_String StagingConfigDatabaseImpl::parseLeafName(const QMX_String& path) {
  const char* text = path.c_str();
  size_t n = path.length();
  if (n > 0 && text[n - 1] == '\\') --n;
  size_t start = n;
  while (start > 0 && text[start - 1] != '\\') --start;
  if (n == start) return QMX_String();
  return QMX_String(text + start, static_cast<int>(n - start), true);
}

char* StagingConfigDatabaseImpl::trunHeaderBlanks(char* text) {
  while (isBlank(*text)) ++text;
  return text;
}

void StagingConfigDatabaseImpl::trunTrailBlanks(char* text) {
  size_t n = std::strlen(text);
  while (n > 0 && isWhite(text[n - 1])) text[--n] = '\0';
}

bool StagingConfigDatabaseImpl::isLong(char* text) {
  // An optional sign, then digits. The first point starts a fraction, after
  // which digits and further points are taken ("1.2.3"); any other character
  // makes the text no number. The text is cut at the first point, and one
  // that begins with the point is 0.
  char* p = text + ((text[0] == '+' || text[0] == '-') ? 1 : 0);
  char* point = nullptr;
  for (; *p != '\0'; ++p) {
    if (*p == '.') {
      if (point == nullptr) point = p;
    } else if (!isDigit(*p)) {
      return false;
    }
  }
  if (point == nullptr) return true;
  if (point == text) {
    text[0] = '0';
    text[1] = '\0';
  } else {
    *point = '\0';
  }
  return true;
}

int32_t StagingConfigDatabaseImpl::covertString2Type(const char* name) {
  QMX_VERIFY_MSG(name != nullptr, "Type string can not be empty");
  if (strcasecmp(name, "Long") == 0) return longNode;
  if (strcasecmp(name, "Bool") == 0) return boolNode;
  if (strcasecmp(name, "String") == 0) return stringNode;
  if (strcasecmp(name, "Softlink") == 0) return softlinkNode;
  bool unsupported = strcasecmp(name, "WString") == 0 || strcasecmp(name, "StringList") == 0 ||
                     strcasecmp(name, "WStringList") == 0;
  QMX_VERIFY_MSG(!unsupported, "wstring, (w)stringList are not supported currently");
  return -1;
}

QMX_String StagingConfigDatabaseImpl::initSet(const QMX_String& path) {
  if (_pStagingTreeRoot == nullptr) _pStagingTreeRoot = new ConfigTreeImpl(QMX_String());
  return parseLeafName(path);
}

namespace {
template <class Node, class Value>
bool appendLeaf(ConfigTreeImpl* root, const QMX_String& path, const QMX_String& leaf,
                const Value& value) {
  if (leaf.empty()) refuseEmpty(common::CONFIG_NODE_NAME_EMPTY);
  auto* node = new Node(leaf);
  if (!root->appendChildNode(path, node)) {
    node->destroy();
    return false;
  }
  node->setValue(value);
  return true;
}
}  // namespace

bool StagingConfigDatabaseImpl::setLong(const QMX_String& path, int64_t value) {
  if (path.empty()) refuseEmpty(common::CONFIG_NODE_PATH_EMPTY);
  QMX_String leaf = initSet(path);
  return appendLeaf<ConfigLongImpl>(_pStagingTreeRoot, path, leaf, value);
}

bool StagingConfigDatabaseImpl::setBool(const QMX_String& path, bool value) {
  if (path.empty()) refuseEmpty(common::CONFIG_NODE_PATH_EMPTY);
  QMX_String leaf = initSet(path);
  return appendLeaf<ConfigBoolImpl>(_pStagingTreeRoot, path, leaf, value);
}

bool StagingConfigDatabaseImpl::setString(const QMX_String& path, const QMX_String& value) {
  if (path.empty()) refuseEmpty(common::CONFIG_NODE_PATH_EMPTY);
  QMX_String leaf = initSet(path);
  return appendLeaf<ConfigStringImpl>(_pStagingTreeRoot, path, leaf, value);
}

bool StagingConfigDatabaseImpl::setStringW(const QMX_String& path, const QMX_WString& value) {
  if (path.empty()) refuseEmpty(common::CONFIG_NODE_PATH_EMPTY);
  QMX_String leaf = initSet(path);
  return appendLeaf<ConfigStringWImpl>(_pStagingTreeRoot, path, leaf, value);
}

bool StagingConfigDatabaseImpl::setSoftlink(const QMX_String& path,
                                            const QMX_String& targetNodename,
                                            const QMX_String& targetNamespace) {
  if (path.empty()) refuseEmpty(common::CONFIG_NODE_PATH_EMPTY);
  QMX_String leaf = initSet(path);
  if (leaf.empty()) refuseEmpty(common::CONFIG_NODE_NAME_EMPTY);
  auto* link = new ConfigSoftlinkImpl(leaf);
  if (!_pStagingTreeRoot->appendChildNode(path, link)) {
    link->destroy();
    return false;
  }
  link->setTargetNamespace(targetNamespace);
  link->setTargetNodename(targetNodename);
  return true;
}

bool StagingConfigDatabaseImpl::setHardlink(const QMX_String& path, const ConfigTreeImpl* tree) {
  if (path.empty()) refuseEmpty(common::CONFIG_NODE_PATH_EMPTY);
  QMX_VERIFY_MSG(tree != nullptr, "Tree can not be empty");
  int last = path.findLast("\\");
  if (last < 0) return false;
  const char* text = path.c_str();
  QMX_String parentPath;
  if (last > 0) parentPath = QMX_String(text, last, true);
  QMX_String leaf(text + last + 1);

  const ConfigNode* parent = nullptr;
  if (_pStagingTreeRoot == nullptr) {
    _pStagingTreeRoot = new ConfigTreeImpl(QMX_String());
  } else if (!parentPath.empty()) {
    parent = _pStagingTreeRoot->getNode(parentPath);
  }
  if (parent != nullptr && parent->getType() != treeNode) return false;
  auto* copy = static_cast<ConfigTreeImpl*>(tree->clone());
  if (parent != nullptr) {
    auto* parentTree = const_cast<ConfigTreeImpl*>(
        static_cast<const ConfigTreeImpl*>(static_cast<const ConfigTree*>(parent)));
    return parentTree->appendChildTree(leaf, copy);
  }
  return _pStagingTreeRoot->appendChildTree(path, copy);
}

}  // namespace config
}  // namespace qmx
