#pragma once

#include <sys/types.h>

#include <cstdio>
#include <vector>

#include "config/Impl/ConfigTreeImpl.h"
#include "config/StagingConfigDatabase.h"

namespace qmx {
namespace config {

class StagingConfigDatabaseImpl : public StagingConfigDatabase {
 public:
  // Hard-linked files may link further files down to this depth.
  static constexpr int kMaxHardlinkDepth = 16;

  StagingConfigDatabaseImpl() = default;
  ~StagingConfigDatabaseImpl() override;
  StagingConfigDatabaseImpl(const StagingConfigDatabaseImpl&) = delete;
  StagingConfigDatabaseImpl& operator=(const StagingConfigDatabaseImpl&) = delete;

  void destroy() override { delete this; }
  bool load(ConfigRepositoryType type, const QMX_String& location) override;
  bool setLong(const QMX_String& path, int64_t value) override;
  bool setBool(const QMX_String& path, bool value) override;
  bool setString(const QMX_String& path, const QMX_String& value) override;
  bool setStringW(const QMX_String& path, const QMX_WString& value) override;
  bool setSoftlink(const QMX_String& path, const QMX_String& targetNodename,
                   const QMX_String& targetNamespace) override;
  const ConfigTree* getConfigTree() const override { return _pStagingTreeRoot; }
  bool isEmpty() const override { return _pStagingTreeRoot == nullptr; }

  // Places a copy of tree at path (a path with at least one backslash).
  bool setHardlink(const QMX_String& path, const ConfigTreeImpl* tree);
  ConfigTreeImpl* getRoot() const { return _pStagingTreeRoot; }
  const QMX_String& fileDirectory() const { return _fileDirectory; }
  // See config::whyNothingLoaded.
  QMX_String whyNothingLoaded() const;

  // The leaf name of a path: the text after the last backslash, one trailing
  // backslash ignored.
  static QMX_String parseLeafName(const QMX_String& path);
  static char* trunHeaderBlanks(char* text);
  static void trunTrailBlanks(char* text);
  // Applies the number rule in place (drops a fraction); false when the text
  // is no number.
  static bool isLong(char* text);
  // Maps "Long", "Bool", "String", "Softlink" (any case) to their kinds, other
  // names to -1. A null text and the wide and list kinds are refused.
  static int32_t covertString2Type(const char* name);

 private:
  // Identity of a file being loaded, for spotting hard links that loop.
  struct FileId {
    dev_t device;
    ino_t inode;
  };
  bool loadFromFlatFile(const QMX_String& path, bool topLevel, std::vector<FileId>& chain);
  bool loadFromRegistry(const QMX_String& location);
  std::FILE* openFile(const QMX_String& path, bool topLevel);
  QMX_String initSet(const QMX_String& path);
  void handleLine(char* line, std::vector<FileId>& chain);
  // Warns that the setting of `path` on the current line was not taken.
  void warnNotSet(const QMX_String& path) const;
  // Warns that the number `written` for `path` on the current line is past
  // 64 bits and that `applies` is kept instead.
  void warnPastLongRange(const QMX_String& path, const char* written, int64_t applies) const;
  void closeRecorded();

  ConfigTreeImpl* _pStagingTreeRoot = nullptr;
  int32_t _fd = -1;
  std::FILE* _stream = nullptr;
  QMX_String _fileDirectory;
  // The flat file the last load was given, as given, and its lines.
  QMX_String _loadedFile;
  unsigned long _loadedLines = 0;
  // The file being loaded and its line, for warnings.
  QMX_String _loadingFile;
  unsigned long _loadingLine = 0;
};

}  // namespace config
}  // namespace qmx
