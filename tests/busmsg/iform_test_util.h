// Helpers shared by the IForm tests: field dictionaries of our own, the
// fields file, and fixtures that reset the process-wide map and dictionary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busmsg/iform/IFormDictionary.h"
#include "support/TempDir.h"

using namespace qmx::nox;

namespace iform_test {

// Tline field types and kinds.
constexpr uint16_t kTString = 2, kTOpaque = 3, kTBool = 4, kTInt = 5, kTUint = 6, kTReal = 7;
constexpr uint16_t kDate = 258, kTime = 259, kTimeSec = 260, kEnum = 261;

// A field dictionary held in memory: index -> entry.
class TestSource : public IFormFieldSource {
 public:
  struct Field {
    std::string name;
    uint16_t type = 0;
    uint32_t size = 0;
    uint16_t hint = 0;
    bool has_extra = false;
    uint32_t expanded_size = 0;
  };

  TestSource(uint8_t source, uint16_t mpos, uint16_t count)
      : source_(source), mpos_(mpos), fields_(static_cast<size_t>(count) + 1) {}

  // Sets the entry of FID `fid` (negative FIDs through the index rule).
  void set(int32_t fid, const Field& f) { fields_.at(indexOf(fid)) = f; }
  uint32_t indexOf(int32_t fid) const {
    return fid >= 0 ? static_cast<uint32_t>(fid) : static_cast<uint32_t>(mpos_ - fid);
  }
  void setEnum(int32_t fid, int32_t number, const std::string& text) {
    enums_.push_back({fid, number, text});
  }

  uint8_t Source() const override { return source_; }
  uint16_t Count() const override { return static_cast<uint16_t>(fields_.size() - 1); }
  uint16_t MPos() const override { return mpos_; }
  bool Entry(uint32_t index, IFormSourceEntry& out) const override {
    if (index >= fields_.size() || fields_[index].name.empty()) return false;
    const Field& f = fields_[index];
    out.name = f.name.c_str();
    out.type = f.type;
    out.size = f.size;
    out.hint = f.hint;
    out.has_extra = f.has_extra;
    out.expanded_size = f.expanded_size;
    return true;
  }
  const char* EnumText(int32_t fid, int32_t number) const override {
    for (const auto& e : enums_)
      if (e.fid == fid && e.number == number) return e.text.c_str();
    return nullptr;
  }

 private:
  struct Enum {
    int32_t fid;
    int32_t number;
    std::string text;
  };
  uint8_t source_;
  uint16_t mpos_;
  std::vector<Field> fields_;
  std::vector<Enum> enums_;
};

// The source the provider hands out (set by the fixtures).
inline const IFormFieldSource*& currentSource() {
  static const IFormFieldSource* s = nullptr;
  return s;
}
inline const IFormFieldSource* provideSource() { return currentSource(); }

inline void resetSingletons() {
  IFormDictionary::destroySingleton();
  FidMap::destroySingleton();
  IFormDictionary::SetUseEnumExpand(0);
}

// "FIELDS { a; b; ... }" plus optional extra text.
inline std::string fieldsFile(const std::vector<std::string>& names, const std::string& extra = "") {
  std::string s = "FIELDS {\n";
  for (const auto& n : names) s += "  " + n + ";\n";
  return s + "}\n" + extra;
}

// Runs each test with a private cfile_path, no published map or dictionary,
// and our provider installed.
class IFormTest : public qmx::test::TempDirTest {
 protected:
  IFormTest() : path_("cfile_path", tmp_.path().c_str()) {}
  void SetUp() override {
    resetSingletons();
    currentSource() = nullptr;
    Dictionary::SetFieldSourceProvider(&provideSource);
  }
  void TearDown() override {
    resetSingletons();
    currentSource() = nullptr;
    Dictionary::SetFieldSourceProvider(nullptr);
  }

  // Writes the fields file and builds the server dictionary over `src`.
  IFormDictionary* server(const std::string& file, const IFormFieldSource* src) {
    tmp_.write("sdist_fields.cf", file);
    currentSource() = src;
    return IFormDictionary::GetServerDictionary();
  }

  // Swaps the server side for a client side fed with the server's packed map.
  IFormDictionary* toClient() {
    IFormDictionary* d = IFormDictionary::getSingleton();
    if (!d || !d->GetReducedDataDictionaryImage()) return nullptr;
    std::vector<uint8_t> image = *d->GetReducedDataDictionaryImage();
    resetSingletons();
    return IFormDictionary::GetClientDictionary(image.data(), static_cast<uint32_t>(image.size()));
  }

  qmx::test::EnvGuard path_;
};

// A client dictionary made straight from map tables: `types[i]`/`sizes[i]`
// for compact FID i, named "F<i>", with FID i.
inline IFormDictionary* clientFromTables(const std::vector<uint16_t>& types,
                                         const std::vector<uint16_t>& sizes, uint8_t flag,
                                         const std::vector<uint16_t>& ticks = {},
                                         const std::vector<uint16_t>& hints = {}) {
  FidMap m;
  m.size = static_cast<uint32_t>(types.size());
  m.types = types;
  m.sizes = sizes;
  m.sfids.resize(types.size());
  m.hints = hints.empty() ? std::vector<uint16_t>(types.size(), 0) : hints;
  m.names.resize(types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    m.sfids[i] = static_cast<uint16_t>(i);
    m.names[i] = "F" + std::to_string(i);
  }
  m.ticks = ticks;
  m.tick_count = static_cast<uint32_t>(ticks.size());
  m.tick_up = '+';
  m.tick_down = '-';
  m.flag = flag;
  m.mpos = static_cast<uint16_t>(types.size() + 100);
  m.packFidMap();
  return IFormDictionary::GetClientDictionary(m.packed_image.data(),
                                              static_cast<uint32_t>(m.packed_image.size()));
}

}  // namespace iform_test
