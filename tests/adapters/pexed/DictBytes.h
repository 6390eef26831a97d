// Hand-built downloaded dictionaries (field and enumeration forms) for the
// dictionary tests, written from the byte tables, and a component logger
// that keeps its lines.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "common/QMX_String.h"
#include "foundation/Plat/ByteOrder.h"
#include "logger/ComponentLogger.h"

namespace pexedtest {

struct DictBytes {
  std::vector<uint8_t> b;
  DictBytes& u8(int v) {
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  DictBytes& u16(int v) {
    uint8_t be[2];
    qmx::support::storeBe16(be, static_cast<uint16_t>(v));
    b.insert(b.end(), be, be + 2);
    return *this;
  }
  DictBytes& str(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // One-byte length, then the text.
  DictBytes& name(const std::string& s) { return u8(static_cast<int>(s.size())).str(s); }
  // The bytes as a string, all of them: set() drops one trailing NUL
  // inside the length it is given, so one more is given.
  qmx::common::QMX_String text() const {
    qmx::common::QMX_String s;
    std::string bytes(b.begin(), b.end());
    bytes.push_back('\0');
    if (!b.empty()) s.set(bytes.data(), static_cast<unsigned>(bytes.size()), true);
    return s;
  }
};

struct Field {
  int fid;
  std::string acronym;
  int type;
  int length;
  int enumLength = 0;
  std::string ripple = "NULL";
  std::string display = "";
};

// A field dictionary of `version` (10, 11 or 12), display names when
// `extended`.
inline DictBytes appendix(int version, const std::vector<Field>& fields, bool extended = false) {
  DictBytes d;
  d.u8(version).u16(static_cast<int>(fields.size()));
  for (const Field& f : fields) {
    d.u16(f.fid);
    if (version >= 11) d.name(f.ripple);
    if (version == 12) {
      d.u16(f.length).u16(f.enumLength);
    } else {
      d.u8(f.length).u8(f.enumLength);
    }
    d.u8(f.type).name(f.acronym);
    if (extended) d.name(f.display);
  }
  return d;
}

struct Table {
  std::vector<int> fids;
  int width;
  std::vector<std::pair<int, std::string>> values;  // texts padded with NULs to the width
};

// An enumeration dictionary (version 10) whose reference count is the sum of
// the tables' FID counts.
inline DictBytes enums(const std::vector<Table>& tables, int version = 10) {
  DictBytes d;
  int refs = 0;
  for (const Table& t : tables) refs += static_cast<int>(t.fids.size());
  d.u8(version).u16(refs);
  for (const Table& t : tables) {
    d.u16(static_cast<int>(t.fids.size()));
    for (int f : t.fids) d.u16(f);
    d.u16(static_cast<int>(t.values.size())).u16(t.width);
    for (const auto& v : t.values) {
      std::string text = v.second;
      text.resize(static_cast<size_t>(t.width), '\0');
      d.u16(v.first).str(text);
    }
  }
  return d;
}

// Keeps every line logged: message id, severity and first insert.
class RecordingLogger : public qmx::logger::ComponentLogger {
 public:
  struct Line {
    uint32_t id;
    int severity;
    std::string text;
  };
  void destroy() override {}
  bool log(uint32_t id, qmx::common::CommonErrorSeverityType severity, const char* i1, const char*,
           const char*, const char*, const char*, const char*, const char*, const char*,
           const char*, const char*) override {
    lines.push_back({id, static_cast<int>(severity), i1 != nullptr ? i1 : ""});
    return true;
  }
  const qmx::common::QMX_String& getName() const override { return name_; }
  bool saw(const std::string& text) const {
    for (const Line& l : lines)
      if (l.text == text) return true;
    return false;
  }
  std::vector<Line> lines;

 private:
  qmx::common::QMX_String name_{"test"};
};

}  // namespace pexedtest
