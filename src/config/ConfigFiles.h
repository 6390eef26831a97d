// Files a configuration names by relative paths (message files, for one):
// a program finds them beside the configuration files that were merged
// into its database, wherever it runs.
#pragma once

#include "common/QMX_String.h"

namespace qmx {
namespace config {

class ConfigDatabase;
class StagingConfigDatabase;

// Where the file `path` names is: `path` as it stands when the file is
// there (relative to the current directory), else `path` under the
// directory of a configuration file merged into `database` that has it (in
// merge order), else `path` as it stands. An absolute or empty path is
// returned as it is.
QMX_String locateConfiguredFile(const ConfigDatabase& database, const QMX_String& path);

// The absolute directory of the flat file `staging` last loaded; empty when
// it loaded none. A merge hands it on to the database.
const QMX_String& loadedFileDirectory(const StagingConfigDatabase& staging);

// Why `staging` holds nothing after loading a flat file, naming the file as
// the load was given it: "<file> is empty" or "<file> holds no setting (no
// line of the form name = value)", for a file of remarks and blank lines.
// Empty when it holds settings or loaded no flat file.
QMX_String whyNothingLoaded(const StagingConfigDatabase& staging);

}  // namespace config
}  // namespace qmx
