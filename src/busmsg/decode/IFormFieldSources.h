// The field dictionaries a server IForm map can be completed from: the LUME
// data dictionary and the Tline dictionary seen as IForm field sources. They
// join two formats, so they live above both.
#pragma once

#include "busmsg/iform/IFormDictionary.h"

namespace qmx {
namespace nox {

class NoxTlineDict;
class NoxDataDict;

// A LUME data dictionary seen as a field source (index = identifier). The
// dictionary handle must outlive the source.
class IFormDataFieldSource : public IFormFieldSource {
 public:
  explicit IFormDataFieldSource(const NoxDataDict* dict) : dict_(dict) {}
  uint8_t Source() const override { return 0; }
  uint16_t Count() const override;
  uint16_t MPos() const override { return Count(); }
  bool Entry(uint32_t index, IFormSourceEntry& out) const override;

 private:
  const NoxDataDict* dict_;
};

// A Tline dictionary seen as a field source (slot i is index i). The
// dictionary handle must outlive the source.
class IFormTlineFieldSource : public IFormFieldSource {
 public:
  explicit IFormTlineFieldSource(const NoxTlineDict* dict) : dict_(dict) {}
  uint8_t Source() const override { return 1; }
  uint16_t Count() const override;
  uint16_t MPos() const override;
  bool Entry(uint32_t index, IFormSourceEntry& out) const override;
  const char* EnumText(int32_t fid, int32_t number) const override;

 private:
  const NoxTlineDict* dict_;
};

}  // namespace nox
}  // namespace qmx
