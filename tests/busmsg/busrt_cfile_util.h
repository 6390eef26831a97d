// Helpers for the configuration-file tests.
#pragma once

#include <string>
#include <vector>

#include "busmsg/cfile/NoxCfile.h"

using namespace qmx::nox;

namespace busrt_test {

// Structure of a tree as text, independent of the writer:
// name=value{children...} with "-" for a missing name or value.
inline std::string dumpTree(const NoxCfileToken* t) {
  std::string s;
  for (const NoxCfileToken* c = t->first; c; c = c->next) {
    s += c->name ? "[" + std::string(c->name) + "]" : "-";
    s += "=";
    s += c->value ? "[" + std::string(c->value) + "]" : "-";
    if (c->first) s += "{" + dumpTree(c) + "}";
    s += ";";
  }
  return s;
}

// Records the parser's notices.
class RecordingReporter : public NoxCfileReporter {
 public:
  struct Error {
    int type;
    std::string message;
    std::string file;
    unsigned line;
  };
  void Error(NoxCfileError type, const char* message, const char* file, unsigned line) override {
    errors.push_back({type, message ? message : "", file ? file : "", line});
  }
  void Info(NoxCfileInfo type, const char* name, const char* path) override {
    infos.push_back(std::string(type == NoxCfile_FileOpened ? "open " : "close ") + name + " " +
                    path);
  }
  std::vector<struct Error> errors;
  std::vector<std::string> infos;
};

}  // namespace busrt_test
