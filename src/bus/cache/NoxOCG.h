// NoxOCG: the converter from bus records to Tline records. Attached to one
// cache, it keeps the Tline image of a cached item up to date when the item
// arrives or is updated as a LUME VOdad record or as a NoxMsg with named
// fields, and meanwhile writes the Tline record text into the owner's
// output buffer (SetOutputBuffer):
//
//   FS code US "XX" GS symbol [US flist US "0"] { RS fid US value } FS
//
// The cache owns its converter: the constructor fills the cache's slot and
// the cache deletes it. One conversion runs at a time per cache; its lists
// thread through the cache's shared field entries.
#pragma once

#include <cstdint>

#include "bus/cache/NoxCache.h"

namespace qmx {
namespace nox {

struct NoxMsg_tline;

using NoxOCGFullRowHook = char (*)(NoxCache* cache, const char* subject, unsigned long recordType,
                                   void* closure);

// Record codes of the header.
constexpr int NOXOCG_VERIFY = 318;
constexpr int NOXOCG_IMAGE = 340;
constexpr int NOXOCG_CORRECT = 317;
constexpr int NOXOCG_CLOSING = 312;
constexpr int NOXOCG_DROP = 308;
constexpr int NOXOCG_UPDATE = 316;
// Room kept free at the end of the output buffer.
constexpr int NOXOCG_MARGIN = 200;

class NoxOCG {
 public:
  explicit NoxOCG(NoxCache* cache);
  // Leaves the cache's slot empty when the converter is deleted first.
  ~NoxOCG();
  NoxOCG(const NoxOCG&) = delete;
  NoxOCG& operator=(const NoxOCG&) = delete;

  // --- configuration ---
  NoxErr ReadCfile(NoxCfileToken* token, const char* name);
  NoxErr TraceConfig();
  void SyncTraces();
  NoxErr EnableOCG() { return frozenSet(convert, 1); }
  NoxErr DisableOCG() { return frozenSet(convert, 0); }
  NoxErr SetTLBufferSize(unsigned long size);
  NoxErr SetFullRowUpdate(char v) { return set(full_row_update, v); }
  NoxErr SetNoRippleFields(char v) { return set(no_ripple_fields, v); }
  NoxErr SetAllowNoTemplate(char v) { return set(allow_no_template, v); }
  NoxErr SetAllowExpandFlist(char v) { return set(allow_expand_flist, v); }
  NoxErr SetAllowSelfDescRipple(char v) { return set(selfdesc_ripple, v); }
  NoxErr SetDisableLumeConversion(char v) { return set(lume_conversion_off, v); }
  NoxErr SetRestrictInsert(char v) { return frozenSet(restrict_insert, v != 0); }
  NoxErr SetToEnumIndex(char v) { return frozenSet(to_enum_index, v != 0); }
  NoxErr SetRemoveControlFields(char v) { return frozenSet(remove_control_fields, v != 0); }
  NoxErr SetEnableBase64Encoding(char v) { return frozenSet(base64, v != 0); }
  NoxErr EnableSelfDesc() { return set(self_desc, 1); }
  NoxErr DisableSelfDesc() { return set(self_desc, 0); }
  NoxErr SetFullRowHook(NoxOCGFullRowHook hook, void* closure);
  NoxErr Activate(unsigned long fromDatabase, NoxCache* cache);
  NoxErr BuildTLTemplates(const char* flistFile);
  NoxErr Info(char buffer, char maps, char templates, char flist);

  // The owner's output buffer: every conversion writes its record text at
  // its start while `buffer` is set (null: none), never past `size` bytes.
  // The record is [buffer, OutputCursor()). `messageType` is the bus message
  // type of the records to produce. The workspace buffer (TL_BUFSIZE bytes)
  // may serve as the output buffer: UseWorkspace.
  void SetOutputBuffer(char* buffer, int size, int messageType);
  void UseWorkspace(int messageType) {
    SetOutputBuffer(workspace, static_cast<int>(workspace_size), messageType);
  }
  char* OutputCursor() const { return out_cursor; }

  // --- hooks of NoxCache::Insert ---
  char AllowToConvert(const char* subject, NoxCacheRid* rid);
  unsigned long GetTLPackSize(const char* subject, NoxCacheRid* rid, NoxCacheRid** tlineRid);
  NoxErr BuildCacheMsg(NoxCacheMsg* item, NoxCacheRid* rid);
  NoxErr ResetCacheMsg(NoxCacheMsg* item, NoxCacheRid* tlineRid);

  // --- shared by the conversions ---
  int InitializeTlineBuffer(const char* subject, long messageType, int flistNumber,
                            unsigned long recordType);
  void FillImageTlineStr(NoxCacheMsg* item, int& status);
  void FillImageTlineBin(NoxCacheMsg* item, int& status);
  void FillImageTline(const char* subject, NoxCacheRid* rid, int& status);

  // --- VOdad records ---
  NoxErr UpdateTlineFidsWithVOdad(NoxCacheMsg* item, NoxMsg* msg, NoxCacheRid* rid,
                                  NoxMsg* changed);
  NoxErr UpdateTlineWithVOdad(NoxCacheMsg* item, NoxMsg* msg, NoxCacheRid* rid, NoxMsg* changed);
  NoxErr ConvertWithVOdad(const char* subject, NoxMsg* msg, NoxCacheRid* rid, NoxMsg* changed);
  void UpdateOneVOdad(const char* subject, NoxCacheMsg* item, NoxCacheRid* tlineRid,
                      NoxCacheFlist* entry, NoxCacheFid* target, NoxField& field,
                      NoxCacheFid* lumeFid, NoxMsg* changed, int& recordCode, int convertOnly);

  // --- NoxMsg records ---
  NoxErr UpdateTlineFidsWithNoxMsg(NoxCacheMsg* item, NoxMsg* msg, NoxCacheRid* rid,
                                   NoxMsg* changed);
  NoxErr UpdateTlineWithNoxMsg(NoxCacheMsg* item, NoxMsg* msg, NoxCacheRid* rid, NoxMsg* changed);
  NoxErr ConvertWithNoxMsg(const char* subject, NoxMsg* msg, NoxCacheRid* rid, NoxMsg* changed);
  NoxErr ConvertWithAnyNoxMsg(const char* subject, NoxMsg* msg, NoxMsg* changed);
  // `text` holds NOXCACHE_WORK_SIZE bytes, `hint` 4.
  NoxErr ConvertToLume(NoxField* field, NoxCacheFid* lumeFid, unsigned long& intValue,
                       double& realValue, char* text, char* hint, NoxField& out);
  NoxErr AppendTlineWithSelfDesc(NoxCacheMsg* item, NoxMsg* msg);
  NoxErr UpdateTlineWithSelfDesc(NoxCacheMsg* item, NoxMsg* msg, NoxMsg* changed);
  NoxErr ConvertWithSelfDesc(const char* subject, NoxMsg* msg, NoxMsg* changed);
  // Bytes a self-describing message takes as a Tline item; code 1 in
  // `error` when a field has no Tline field.
  uint32_t PackSizeSelfDescTL(NoxMsg* msg, uint32_t depth = 0);

  NoxErr SetResult(int code) {
    last = NoxErr(NOX_ERR_CLASS_CACHE, code);
    return last;
  }

  NoxCache* cache = nullptr;
  uint8_t trace_tl_error = 0;
  uint8_t trace_bad_publish = 0;
  uint8_t trace_dump_hex = 0;
  char* workspace = nullptr;
  uint32_t workspace_size = 0;
  int32_t out_type = 0;
  int32_t out_size = 0;
  char* out_buffer = nullptr;
  char* out_cursor = nullptr;
  NoxCacheFid* written = nullptr;  // written-field list of a conversion without item
  uint8_t full_row_flag = 0;
  NoxCacheFid* last_partial = nullptr;
  char* ripple_rewind = nullptr;
  int16_t ripple_expected = 0;
  uint8_t ripple_steps = 0;
  char ripple_saved[100] = {};
  char ripple_previous[100] = {};
  uint8_t convert = 1;
  uint32_t tl_buffer_size = 16000;
  uint8_t full_row_update = 0;
  NoxOCGFullRowHook full_row_hook = nullptr;
  void* full_row_closure = nullptr;
  uint8_t no_ripple_fields = 1;
  uint8_t restrict_insert = 1;
  uint8_t to_enum_index = 1;
  uint8_t allow_no_template = 1;
  uint8_t allow_expand_flist = 0;
  uint8_t remove_control_fields = 1;
  uint8_t date_conversion = 1;
  uint8_t time_conversion = 0;
  uint8_t self_desc = 1;
  uint8_t selfdesc_ripple = 0;
  uint8_t base64 = 1;
  uint8_t lume_conversion_off = 0;
  NoxErr last{NOX_ERR_CLASS_CACHE, 0};

 private:
  NoxErr frozenSet(uint8_t& flag, char v);
  NoxErr set(uint8_t& flag, char v) {
    flag = v != 0;
    return SetResult(NoxCache_OK);
  }
  NoxErr resizeWorkspace();
  // Appends RS id US and the value; false (status -1) at the buffer limit.
  bool appendEntry(int16_t fid, const char* value, uint32_t length, const char* subject,
                   const char* what, NoxCacheFid* target, NoxCacheFid*& list, bool chain,
                   uint32_t padTo);
  bool limitReached(uint32_t adding, const char* subject, const char* what);
  void endRecord(int recordCode);
  void emptyList(NoxCacheFid*& list);
  bool isControl(uint16_t lumeFid) const;
  int flistOfRecord(NoxCacheRid* rid);
  NoxErr vodadDriver(int mode, const char* subject, NoxCacheMsg* item, NoxMsg* msg,
                     NoxCacheRid* rid, NoxMsg* changed, bool named);
  void selfDescWalk(int mode, const char* subject, NoxCacheMsg* item, NoxMsg* msg, int& code,
                    NoxMsg* changed, uint32_t depth, int second);
  void UpdateOneSelfDesc(const char* subject, NoxCacheMsg* item, NoxField& field,
                         NoxCacheFid* target, NoxMsg* changed, int& recordCode, uint8_t mode,
                         uint8_t update, uint8_t convertOnly);
};

// Case folding of a text into `dst`; the position of dst's terminating NUL.
char* nox_to_upper(const char* src, char* dst);
char* nox_to_lower(const char* src, char* dst);

}  // namespace nox
}  // namespace qmx
