// Helpers shared by the Tline tests: the small fixture dictionary and
// generated field-definition files.
#pragma once

#include <string>

#include "busmsg/tline/TlineDict.h"
#include "support/TempDir.h"

using namespace qmx::nox;

namespace tline_test {

inline std::string dataDir() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/data/tline";
}
inline std::string fieldFile() { return dataDir() + "/appendix_a"; }
inline std::string enumFile() { return dataDir() + "/enumtype.def"; }

// A field-definition file of `count` fields: FIDs 1..count-count/10 as a mix
// of every type, and the last tenth as negative FIDs.
inline std::string syntheticFieldFile(int count) {
  static const char* kTypes[] = {"INTEGER 9",      "PRICE 17",  "ALPHANUMERIC 24",
                                 "ENUMERATED 4",   "DATE 11",   "TIME 5",
                                 "TIME_SECONDS 8", "BINARY 12", "INTEGER 15"};
  std::string out = "! synthetic dictionary\n";
  int negatives = count / 10;
  for (int i = 1; i <= count; ++i) {
    int fid = i <= count - negatives ? i : -(i - (count - negatives));
    out += "FIELD_" + std::to_string(i) + " \"SYNTHETIC FIELD " + std::to_string(i) + "\" " +
           std::to_string(fid) + " " + (i > 1 && i % 7 == 0 ? "FIELD_1" : "NULL") + " " +
           kTypes[i % 9] + "\n";
  }
  return out;
}

// Record text with readable separators: { FS, } GS, | RS, ~ US, @ ESC.
inline std::string rec(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '{':
        out += '\x1c';
        break;
      case '}':
        out += '\x1d';
        break;
      case '|':
        out += '\x1e';
        break;
      case '~':
        out += '\x1f';
        break;
      case '@':
        out += '\x1b';
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tline_test
