/*
 * Lets an IForm map be completed from either dictionary by copying entries into a common record.
 * IFormDefaultFieldSource picks the source: a non-empty LUME data dictionary wins, then a
 * non-empty Tline dictionary, else null. Both adapters read through the handle they were given and
 * keep no entries of their own.
 */
#include "busmsg/decode/IFormFieldSources.h"

#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/tline/TlineDict.h"

namespace qmx {
namespace nox {

uint16_t IFormDataFieldSource::Count() const { return dict_->impl->maxFid; }

bool IFormDataFieldSource::Entry(uint32_t index, IFormSourceEntry& out) const {
  const NoxMsg_dict* e = dict_->Fid2Dict(index);
  if (!e || !e->name) return false;
  // Only these three members are written; hint, has_extra and expanded_size keep what the caller
  // had in `out`.
  out.name = e->name;
  out.type = e->type;
  out.size = e->size;
  return true;
}

uint16_t IFormTlineFieldSource::Count() const { return dict_->Impl()->num_fids; }

uint16_t IFormTlineFieldSource::MPos() const { return dict_->Impl()->pos_fids; }

bool IFormTlineFieldSource::Entry(uint32_t index, IFormSourceEntry& out) const {
  const TlineDictImpl* impl = dict_->Impl();
  if (index > impl->num_fids) return false;
  int32_t fid = impl->FidOfSlot(index);
  const NoxMsg_tline* e = impl->Fid2Tline(fid);
  if (!e || !e->name) return false;
  out.name = e->name;
  out.type = e->type;
  out.size = e->size;
  out.hint = e->hint;
  const NoxMsg_textra* x = impl->Fid2Textra(fid);
  out.has_extra = x && x->long_name;
  out.expanded_size = x ? x->expanded_size : 0;
  return true;
}

const char* IFormTlineFieldSource::EnumText(int32_t fid, int32_t number) const {
  const NoxMsg_tline* e = dict_->Fid2Tline(fid);
  return e ? dict_->EnumIndex2Value(e, number) : nullptr;
}

const IFormFieldSource* IFormDefaultFieldSource() {
  NoxDataDict* data = NoxMsgP::GetGlobalDataDictionary();
  if (data && !data->IsEmpty()) {
    // Built on the first call that gets here, so later calls return this same object with that
    // first pointer.
    static IFormDataFieldSource source(data);
    return &source;
  }
  NoxTlineDict* tline = NoxTlineGlobalDictionary();
  if (!tline || tline->IsEmpty()) return nullptr;
  static IFormTlineFieldSource source(tline);
  return &source;
}

}  // namespace nox
}  // namespace qmx
