// Capture and replay of edits, the field-level content operations the edit
// families use (NoxField::Update, Rename, OneSize, PackSize), and small
// support functions of the channel code: channel address byte order,
// fragment lists and channel interface error texts.
//
// While a message's `capturing` flag is set, Append, Update, Insert, Rename,
// Remove and Activate record one edit each instead of changing the data. A
// record is a nested message field named after the edit ("APPEND", "UPDATE",
// "INSERT:<n>", "RENAME", "REMOVE", "ACTIVATE") holding one field with the
// edit's arguments. Edit() replays such records on another message.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "busbase/NoxChannel.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/msg/NoxMsgEditInternal.h"

namespace qmx {
namespace nox {

// ---------------------------------------------------------------- capture

namespace {

// Appends a record named `kind` holding the field `build` appends, without
// changing the active level.
template <typename Build>
NoxErr record(NoxMsg* m, const char* kind, Build build) {
  m->capturing = 0;
  NoxErr r = m->Append(kind, static_cast<NoxMsg*>(nullptr));
  if (r.ok()) {
    r = NoxMsgP_ActivateInner(m);
    if (r.ok()) {
      r = build(m);
      NoxMsgP_ActivateOuter(m);
    }
  }
  m->capturing = 1;
  m->error = r;
  return r;
}

}  // namespace

NoxErr NoxMsg::CaptureAppend(NoxField* field) {
  return record(this, "APPEND", [field](NoxMsg* m) { return m->Append(field); });
}

NoxErr NoxMsg::CaptureUpdate(NoxField* field) {
  return record(this, "UPDATE", [field](NoxMsg* m) { return m->Append(field); });
}

NoxErr NoxMsg::CaptureInsert(uint32_t index, NoxField* field) {
  char kind[24];
  snprintf(kind, sizeof kind, "INSERT:%u", index);
  return record(this, kind, [field](NoxMsg* m) { return m->Append(field); });
}

NoxErr NoxMsg::CaptureRename(const char* oldName, const char* newName) {
  return record(this, "RENAME", [=](NoxMsg* m) { return m->Append(newName, oldName); });
}

NoxErr NoxMsg::CaptureRemove(const char* name) {
  return record(this, "REMOVE",
                [name](NoxMsg* m) { return m->Append(static_cast<const char*>(nullptr), name); });
}

NoxErr NoxMsg::CaptureRemove(uint32_t index) {
  return record(this, "REMOVE",
                [index](NoxMsg* m) { return m->Append(static_cast<const char*>(nullptr), index); });
}

NoxErr NoxMsg::CaptureActivate(const char* name) {
  return record(this, "ACTIVATE",
                [name](NoxMsg* m) { return m->Append(name, static_cast<uint8_t>(0)); });
}

NoxErr NoxMsg::CaptureActivate(uint32_t* path, uint32_t length) {
  // Without a path the record means "back to the top level".
  if (!path) return CaptureActivate(static_cast<const char*>(nullptr));
  return record(this, "ACTIVATE", [=](NoxMsg* m) {
    return m->Append(static_cast<const char*>(nullptr), path, length, NOXMSG_UINT, 4);
  });
}

// ----------------------------------------------------------------- replay

namespace {

enum class EditKind { Append, Update, Insert, Rename, Remove, Activate, Unknown };

EditKind kindOf(const char* name) {
  if (strncmp(name, "APPEND", 2) == 0) return EditKind::Append;
  if (strncmp(name, "UPDATE", 2) == 0) return EditKind::Update;
  if (strncmp(name, "INSERT", 2) == 0) return EditKind::Insert;
  if (strncmp(name, "RENAME", 3) == 0) return EditKind::Rename;
  if (strncmp(name, "REMOVE", 3) == 0) return EditKind::Remove;
  if (strncmp(name, "ACTIVATE", 2) == 0) return EditKind::Activate;
  return EditKind::Unknown;
}

// A value taken as text: the edit message may come from outside, so the text
// ends at its NUL or at the value's size, whichever comes first.
std::string valueText(const NoxField& g) {
  const char* p = g.value.val.ptr;
  if (!p) return std::string();
  if (g.value.type != NOXMSG_STRING && g.value.type != NOXMSG_OPAQUE) return std::string();
  return std::string(p, strnlen(p, g.value.size));
}

uint32_t insertIndex(const char* name) {
  const char* colon = strchr(name, ':');
  if (!colon) return 0;
  char* stop = nullptr;
  const unsigned long long n = strtoull(colon + 1, &stop, 10);
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

NoxErr malformed(NoxMsg* m) { return m->error = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_BadArgument); }

}  // namespace

NoxErr NoxMsg::Edit(NoxMsg* edits, int keepGoing) {
  if (!edits || edits == this || !edits->start) return setError(NoxMsg_BadArgument);
  NoxField rec;
  NoxErr walk = rec.First(edits);
  while (walk.ok()) {
    if (rec.value.type != NOXMSG_MESSAGE || !rec.value.val.msg || !rec.name) return malformed(this);
    NoxField g;
    if (!g.First(rec.value.val.msg).ok()) return malformed(this);

    switch (kindOf(rec.name)) {
      case EditKind::Append:
        Append(&g);
        break;
      case EditKind::Update:
        Update(&g);
        break;
      case EditKind::Insert:
        Insert(insertIndex(rec.name), &g);
        break;
      case EditKind::Rename: {
        const std::string oldName = valueText(g);
        Rename(oldName.c_str(), g.name);
        break;
      }
      case EditKind::Remove:
        if (g.value.type == NOXMSG_INT || g.value.type == NOXMSG_UINT) {
          uint32_t index = 0;
          g.Convert(NOXMSG_UINT, 4, &index);
          Remove(index);
        } else {
          const std::string name = valueText(g);
          Remove(name.c_str());
        }
        break;
      case EditKind::Activate:
        if (g.value.type == NOXMSG_ARRAY) {
          // The path as 4-byte indexes, whatever element size was recorded.
          const uint32_t count = g.NumEntries();
          const uint32_t size = g.EntrySize();
          std::vector<uint32_t> path(count);
          const char* elems = g.value.val.ptr;
          for (uint32_t i = 0; i < count; ++i) {
            uint64_t v = 0;
            if (!elems || Ordered_GetUInt(elems + uint64_t{i} * size, size, v) != 0)
              return malformed(this);
            path[i] = static_cast<uint32_t>(v);
          }
          uint32_t none = 0;
          Activate(count ? path.data() : &none, count);
        } else {
          Activate(g.name);
        }
        break;
      case EditKind::Unknown:
        return malformed(this);
    }
    if (!error.ok()) {
      if (!keepGoing) return error;
      error = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_OK);
    }
    walk = rec.Next();
  }
  // The end of the records; a record that does not decode is malformed.
  if (walk.errCode != NoxMsg_FirstNext) return malformed(this);
  return setError(NoxMsg_OK);
}

// ------------------------------------------------------- field content

NoxErr NoxField::Update(NoxField* other) {
  if (!other || other == this) return setError(NoxMsg_BadArgument);
  ReUse();
  *this = *other;
  return setError(NoxMsg_OK);
}

namespace {

// Takes over a field built from a name and a value; a field that could not
// be built leaves this one empty with code 1.
NoxErr takeOver(NoxField* self, NoxField& built) {
  NoxErr r = self->Update(&built);
  if (!built.error.ok()) {
    self->error = built.error;
    return self->error;
  }
  return r;
}

}  // namespace

#define NOX_FIELD_UPDATE(Type, FieldType, Size)    \
  NoxErr NoxField::Update(const char* n, Type v) { \
    NoxField built(n, FieldType, Size, &v);        \
    return takeOver(this, built);                  \
  }

NOX_FIELD_UPDATE(int8_t, NOXMSG_INT, 1)
NOX_FIELD_UPDATE(uint8_t, NOXMSG_UINT, 1)
NOX_FIELD_UPDATE(int16_t, NOXMSG_INT, 2)
NOX_FIELD_UPDATE(uint16_t, NOXMSG_UINT, 2)
NOX_FIELD_UPDATE(int32_t, NOXMSG_INT, 4)
NOX_FIELD_UPDATE(uint32_t, NOXMSG_UINT, 4)
NOX_FIELD_UPDATE(int64_t, NOXMSG_INT, 8)
NOX_FIELD_UPDATE(uint64_t, NOXMSG_UINT, 8)
NOX_FIELD_UPDATE(float, NOXMSG_REAL, 4)
NOX_FIELD_UPDATE(double, NOXMSG_REAL, 8)

#undef NOX_FIELD_UPDATE

NoxErr NoxField::Update(const char* n, const char* text) {
  NoxField built(n, NOXMSG_STRING, 0, text);
  return takeOver(this, built);
}

NoxErr NoxField::Update(const char* n, NoxMsg* m) {
  NoxField built(n, NOXMSG_MESSAGE, 0, m);
  return takeOver(this, built);
}

NoxErr NoxField::Update(const char* n, NoxMsg_type, uint8_t v) {
  NoxField built(n, NOXMSG_BOOLEAN, 1, &v);
  return takeOver(this, built);
}

NoxErr NoxField::Update(const char* n, const void* bytes, uint32_t size, uint32_t offset) {
  NoxField built(n, NOXMSG_PARTIAL, size, bytes, NOXMSG_UINT, offset, nullptr);
  return takeOver(this, built);
}

NoxErr NoxField::Update(const char* n, const void* elements, uint32_t count, NoxMsg_type elemType,
                        uint32_t elemSize) {
  const uint64_t bytes = uint64_t{count} * elemSize;
  if (bytes > UINT32_MAX) return setError(NoxMsg_BadArgument);
  NoxField built(n, NOXMSG_ARRAY, static_cast<uint32_t>(bytes), elements, elemType, elemSize,
                 nullptr);
  return takeOver(this, built);
}

NoxErr NoxField::Update(const char* n, NoxMsg_type type, uint32_t size, const void* bytes) {
  NoxField built(n, type, size, bytes);
  return takeOver(this, built);
}

NoxErr NoxField::Update(const char* n, NoxMsg_type type, uint32_t size, const void* bytes,
                        NoxMsg_type hintType, uint32_t hintSize, const void* hintBytes) {
  NoxField built(n, type, size, bytes, hintType, hintSize, hintBytes);
  return takeOver(this, built);
}

NoxErr NoxField::Rename(const char* n) {
  name = n;
  name_length = NameLength(n);
  return setError(NoxMsg_OK);
}

// ------------------------------------------------------------------ sizes

uint32_t NoxField::OneSize(uint32_t nameLength, NoxMsg_type type, uint32_t size,
                           NoxMsg_type hintType, uint32_t hintSize) {
  uint32_t n = nameLength;
  n += (size >= 256 || type == NOXMSG_MESSAGE) ? size + 6 : size + 3;
  if (hintType != NOXMSG_NODATA) {
    n += hintSize >= 256 ? hintSize + 5 : hintSize + 2;
    if (type == NOXMSG_ARRAY || type == NOXMSG_PARTIAL) n -= hintSize;
  }
  return n;
}

uint32_t NoxField::PackSize(NoxMsg* m) {
  uint32_t n = OneSize(name_length, value.type, value.size, hint.type, hint.size);
  if (dict_fid || tline_fid) n += 4;
  if (!m) n += NOXFIELD_HEADER_SIZE;
  return n;
}

// ----------------------------------------------------- channel support

namespace {

void swapBytes(unsigned char* p, int n) {
  for (int i = 0, j = n - 1; i < j; ++i, --j) {
    const unsigned char t = p[i];
    p[i] = p[j];
    p[j] = t;
  }
}

void reverseChannelAddress(void* cv) {
  if (!cv) return;
  unsigned char* r = static_cast<unsigned char*>(cv);
  swapBytes(r + NOX_CV_VALUE, 4);
  const int partLength = static_cast<signed char>(r[NOX_CV_PART_LENGTH]);
  const int partOffset = static_cast<signed char>(r[NOX_CV_PART_OFFSET]);
  // The first part must lie inside the record its length byte describes.
  if (partLength > 0 && partOffset >= 0 && partOffset + 2 <= r[NOX_CV_LENGTH])
    swapBytes(r + partOffset, 2);
}

struct CiError {
  int code;
  const char* text;
};

const CiError kCiErrors[] = {
    {1001, "Slow consumer, data lost"},
    {2001, "Out Bcast data unvailable, # rx requests rejected"},
    {2002, "# In Bcast data lost"},
    {2003, "INBC Rx # exceeded window limit, msgs lost"},
    {2004, "BC from Host unreliable, #% missed"},
    {2005, "InBC unreliable for # hosts, ci shutdown"},
    {2006, "Remote host resync"},
    {4001, "Network Reliable, restore all stack, unplug DIAG"},
    {0, nullptr},
};

}  // namespace

void htoncv(void* cv) { reverseChannelAddress(cv); }
void ntohcv(void* cv) { reverseChannelAddress(cv); }

int fl_Size(Fragment* list, int count) {
  if (!list || count <= 0) return 0;
  int64_t n = 0;
  for (int i = 0; i < count; ++i) {
    if (list[i].size > 0) n += list[i].size;
  }
  return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

void fl_Gather(Fragment* list, int count, char* dest) {
  if (!list || !dest) return;
  for (int i = 0; i < count; ++i) {
    if (list[i].size <= 0 || !list[i].data) continue;
    memcpy(dest, list[i].data, static_cast<size_t>(list[i].size));
    dest += list[i].size;
  }
}

const char* GetCiErrMsg(int code) {
  for (const CiError* e = kCiErrors; e->text; ++e) {
    if (e->code == code) return e->text;
  }
  return "Unknown ci Error Code";
}

}  // namespace nox
}  // namespace qmx
