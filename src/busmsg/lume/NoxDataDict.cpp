#include "busmsg/lume/NoxDataDict.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/runtime/NoxLocks.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace {

// Runs `fn` under the VOdad lock.
template <typename Fn>
NoxMsg_error underVodadLock(Fn fn) {
  NoxMsg_VodadLock();
  NoxMsg_error r = fn();
  NoxMsg_VodadUnlock();
  return r;
}

}  // namespace

// ------------------------------------------------------------ DataDictImpl

DataDictImpl::~DataDictImpl() { NoxMsg_DeleteDataDictionary(); }

void DataDictImpl::NoxMsg_DeleteDataDictionary() {
  if (entries) {
    if (ownsNames) {
      for (uint32_t i = 0; i <= maxFid; ++i) free(entries[i].name);
    }
    if (ownsArray) free(entries);
  }
  delete[] nameIndex.exchange(nullptr);
  entries = nullptr;
  maxFid = 0;
  ownsArray = 0;
  ownsNames = 0;
  // A later load may put the control fields under other identifiers.
  controlsPending = 1;
  for (KFormControl& c : controls) c = KFormControl();
}

NoxMsg_dict* DataDictImpl::Fid2Dict(uint32_t fid) const {
  if (fid == 0 || fid > maxFid || !entries) return nullptr;
  NoxMsg_dict* e = &entries[fid];
  return e->name ? e : nullptr;
}

int DataDictImpl::LumeDictNameCmp(const NoxMsg_dict* a, const NoxMsg_dict* b) {
  if (!a->name) return b->name ? -1 : 0;
  if (!b->name) return 1;
  return strcmp(a->name, b->name);
}

NoxMsg_dict* DataDictImpl::Fname2Dict(const char* name) {
  if (!name || IsEmpty() || !entries) return nullptr;
  NoxMsg_dict** index = nameIndex.load(std::memory_order_acquire);
  if (!index) {
    std::lock_guard<std::mutex> guard(indexMutex_);
    index = nameIndex.load(std::memory_order_acquire);
    if (!index) {
      index = new NoxMsg_dict*[maxFid + 1u];
      for (uint32_t i = 0; i <= maxFid; ++i) index[i] = &entries[i];
      std::sort(index, index + maxFid + 1, [](const NoxMsg_dict* a, const NoxMsg_dict* b) {
        return LumeDictNameCmp(a, b) < 0;
      });
      nameIndex.store(index, std::memory_order_release);
    }
  }
  NoxMsg_dict key{const_cast<char*>(name), 0, 0, 0};
  NoxMsg_dict** hit = std::lower_bound(
      index, index + maxFid + 1, &key,
      [](const NoxMsg_dict* a, const NoxMsg_dict* b) { return LumeDictNameCmp(a, b) < 0; });
  if (hit == index + maxFid + 1 || LumeDictNameCmp(*hit, &key) != 0) return nullptr;
  return *hit;
}

uint32_t DataDictImpl::Dict2Fid(const NoxMsg_dict* entry) const {
  if (!entries || !entry) return 0;
  // Compare addresses as integers: the pointer may belong to another array.
  uintptr_t p = reinterpret_cast<uintptr_t>(entry);
  uintptr_t first = reinterpret_cast<uintptr_t>(entries);
  uintptr_t last = reinterpret_cast<uintptr_t>(entries + maxFid);
  if (p < first || p > last || (p - first) % sizeof(NoxMsg_dict) != 0) return 0;
  return static_cast<uint32_t>((p - first) / sizeof(NoxMsg_dict));
}

NoxMsg_error DataDictImpl::GetDataDictionary(NoxMsg_dict*& array, uint16_t& highest) const {
  array = entries;
  highest = maxFid;
  return entries ? NoxMsg_OK : NoxMsg_NotFound;
}

NoxMsg_error DataDictImpl::SetDataDictionary(NoxMsg_dict* array, uint16_t highest) {
  return underVodadLock([&] { return SetDataDictionaryThr(array, highest); });
}

NoxMsg_error DataDictImpl::SetDataDictionaryThr(NoxMsg_dict* array, uint16_t highest) {
  NoxMsg_DeleteDataDictionary();
  entries = array;
  maxFid = array ? highest : 0;
  return NoxMsg_OK;
}

NoxMsg_error DataDictImpl::ReadDataDictionary(const char* path) {
  return underVodadLock([&] { return ReadDataDictionaryThr(path); });
}

NoxMsg_error DataDictImpl::ReadDataDictionaryThr(const char* path) {
  if (!path) return NoxMsg_BadArgument;
  if (!IsEmpty()) return NoxMsg_DictLoaded;

  NoxCfile cfile;
  if (!cfile.ReadFile(path, nullptr)) return NoxMsg_FileUnreadable;
  if (cfile.count > static_cast<int>(NOX_DATA_DICT_MAX_FID)) {
    NoxOutput.Out("\nMore than %ld tokens (%ld) found in %s\n",
                  static_cast<long>(NOX_DATA_DICT_MAX_FID), static_cast<long>(cfile.count), path);
    return NoxMsg_FileUnreadable;
  }

  NoxMsg_DeleteDataDictionary();
  auto* array = static_cast<NoxMsg_dict*>(calloc(NOX_DATA_DICT_MAX_FID + 1, sizeof(NoxMsg_dict)));
  if (!array) return NoxMsg_NoMemory;
  entries = array;
  ownsArray = 1;
  ownsNames = 1;
  maxFid = 0;

  bool bad = false;
  for (NoxCfileToken* t = cfile.first; t; t = t->next) {
    int fid = 0, type = 0, size = 0;
    char partial = 0, primitive = 1;
    t->GetChildValues("CLASS_ID", NOX_CFILE_INT, &fid, "DATA_TYPE", NOX_CFILE_INT, &type,
                      "DATA_SIZE", NOX_CFILE_INT, &size, "IS_PARTIAL", NOX_CFILE_BOOLEAN, &partial,
                      "IS_PRIMITIVE", NOX_CFILE_BOOLEAN, &primitive, NOX_CFILE_END);
    if (!primitive) continue;
    const char* name = t->name ? t->name : "";
    if (fid < 1 || fid > static_cast<int>(NOX_DATA_DICT_MAX_FID)) {
      NoxOutput.Out("\n%s: Specified fid %d not between 1 and %ld\n", name, fid,
                    static_cast<long>(NOX_DATA_DICT_MAX_FID));
      bad = true;
      continue;
    }
    if (type < 1 || type > 21) {
      NoxOutput.Out("\n%s: Specified ftype %d not between %d and %d\n", name, type, 1, 21);
      bad = true;
      continue;
    }
    if (size < 1 || size > static_cast<int>(NOX_DATA_DICT_MAX_SIZE)) {
      NoxOutput.Out("\n%s: Specified fsize %d not between 1 and %ld\n", name, size,
                    static_cast<long>(NOX_DATA_DICT_MAX_SIZE));
      bad = true;
      continue;
    }
    char* copy = strdup(name);
    if (!copy) {
      NoxMsg_DeleteDataDictionary();
      return NoxMsg_NoMemory;
    }
    NoxMsg_dict& e = entries[fid];
    free(e.name);  // a later entry with the same identifier replaces the earlier one
    e.name = copy;
    e.type = static_cast<uint8_t>(type);
    e.size = static_cast<uint16_t>(size);
    e.flags = NoxMsg_dict::makeFlags(partial != 0, strlen(copy) + 1);
    if (fid > maxFid) maxFid = static_cast<uint16_t>(fid);
  }
  return bad ? NoxMsg_FileUnreadable : NoxMsg_OK;
}

NoxMsg_error DataDictImpl::PrintDataDictionary(FILE* fp) const {
  if (!fp) return NoxMsg_BadArgument;
  if (!entries) return NoxMsg_NoMemory;
  uint32_t last = 0;
  for (uint32_t fid = 1; fid <= maxFid; ++fid) {
    const NoxMsg_dict& e = entries[fid];
    if (!e.name) continue;
    uint32_t gap = fid - last - 1;
    if (gap == 1) {
      fprintf(fp, "  [%5d] = <empty>\n", static_cast<int>(last + 1));
    } else if (gap == 2) {
      fprintf(fp, "  [%5d] = <empty>\n", static_cast<int>(last + 1));
      fprintf(fp, "  [%5d] = <empty>\n", static_cast<int>(last + 2));
    } else if (gap >= 3) {
      fprintf(fp, "  [%5d] = <empty>\n", static_cast<int>(last + 1));
      fprintf(fp, "    ...\n");
      fprintf(fp, "  [%5d] = <empty>\n", static_cast<int>(fid - 1));
    }
    fprintf(fp, "  [%5d] = s=%4d, t=%2d, p=%c, n=%s\n", static_cast<int>(fid),
            static_cast<int>(e.size), static_cast<int>(e.type), e.isPartial() ? 'T' : 'F', e.name);
    last = fid;
  }
  return NoxMsg_OK;
}

// ------------------------------------------------------------- NoxDataDict

NoxDataDict::NoxDataDict() : impl(new DataDictImpl) { DictImpl::Reference(impl); }

NoxDataDict::NoxDataDict(const NoxDataDict& other) {
  NoxDataDict_RefLock();
  impl = other.impl;
  DictImpl::Reference(impl);
  NoxDataDict_RefUnlock();
}

NoxDataDict::~NoxDataDict() {
  NoxDataDict_RefLock();
  uint32_t left = DictImpl::Unreference(impl);
  NoxDataDict_RefUnlock();
  if (left == 0) delete impl;
}

NoxDataDict& NoxDataDict::operator=(const NoxDataDict& other) {
  // Take the new reference before dropping the old one, so that assigning
  // a handle to itself (or to another handle of the same dictionary) never
  // frees the dictionary it then refers to.
  NoxDataDict_RefLock();
  DataDictImpl* old = impl;
  impl = other.impl;
  DictImpl::Reference(impl);
  uint32_t left = DictImpl::Unreference(old);
  NoxDataDict_RefUnlock();
  if (left == 0) delete old;
  return *this;
}

namespace NoxMsgP {

NoxDataDict* GetGlobalDataDictionary() {
  static std::atomic<NoxDataDict*> global{nullptr};
  NoxDataDict* d = global.load(std::memory_order_acquire);
  if (d) return d;
  NoxMsg_GlobalQFDictLock();
  d = global.load(std::memory_order_relaxed);
  if (!d) {
    d = new NoxDataDict;
    global.store(d, std::memory_order_release);
  }
  NoxMsg_GlobalQFDictUnlock();
  return d;
}

NoxDataDict* DefaultDataDict() { return GetGlobalDataDictionary(); }

void DestroyDataDict(NoxDataDict* dict) { delete dict; }

}  // namespace NoxMsgP

}  // namespace nox
}  // namespace qmx
