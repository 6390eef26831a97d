// Helpers shared by the configuration tests: loading a staging database from
// text, catching the load error text, and dumping a tree for comparisons.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Exception/InvalidUsageException.h"
#include "config/ConfigLeafNodes.h"
#include "config/ConfigSoftlink.h"
#include "config/StagingConfigDatabase.h"
#include "support/TempDir.h"

namespace qmx {
namespace config {
namespace testutil {

struct StagingDeleter {
  void operator()(StagingConfigDatabase* db) const { db->destroy(); }
};
using StagingPtr = std::unique_ptr<StagingConfigDatabase, StagingDeleter>;

inline StagingPtr newStaging() { return StagingPtr(StagingConfigDatabase::create()); }

// Loads `text` (written to a file in dir) into db; returns the exception text
// or "" when the load raised nothing.
inline std::string loadText(StagingConfigDatabase& db, const test::TempDir& dir,
                            const std::string& text, const std::string& file = "test.cfg") {
  std::string path = dir.write(file, text);
  try {
    db.load(flatFile, QMX_String(path.c_str()));
  } catch (const common::InvalidUsageException& e) {
    return e.getStatus().getStatusText().c_str();
  }
  return "";
}

// One line per node, depth first: full name, kind and value.
inline void dumpInto(const ConfigTree& tree, std::string& out) {
  ConfigNodeIterator* it = tree.createIterator();
  for (it->start(); !it->off(); it->forth()) {
    const ConfigNode* node = it->value();
    out += node->getFullName().c_str();
    out += " ";
    out += node->getTypeAsString().c_str();
    switch (node->getType()) {
      case longNode:
        out += "=" + std::to_string(static_cast<const ConfigLong*>(node)->getValue());
        break;
      case boolNode:
        out += static_cast<const ConfigBool*>(node)->getValue() ? "=true" : "=false";
        break;
      case stringNode:
        out += std::string("=") + static_cast<const ConfigString*>(node)->getValue().c_str();
        break;
      case softlinkNode:
        out += std::string("->") +
               static_cast<const ConfigSoftlink*>(node)->getTargetNodename().c_str();
        break;
      default:
        break;
    }
    out += "\n";
    if (node->getType() == treeNode) dumpInto(*static_cast<const ConfigTree*>(node), out);
  }
  it->destroy();
}

inline std::string dump(const ConfigTree* tree) {
  std::string out;
  if (tree != nullptr) dumpInto(*tree, out);
  return out;
}

// The configuration warnings a test hears, in order: install
// collectWarning with setConfigWarningSink and clear heardWarnings first.
inline std::vector<std::string>& heardWarnings() {
  static std::vector<std::string> texts;
  return texts;
}

inline void collectWarning(void*, const char* text) { heardWarnings().push_back(text); }

}  // namespace testutil
}  // namespace config
}  // namespace qmx
