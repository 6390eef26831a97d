#include "bus/lume3/Lume3Validator.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "bus/names/NoxNames.h"

namespace qmx {
namespace nox {

struct Lume3Validator::Row {
  const char* name;
  NoxMsg_type type;
  uint32_t size;
  bool optional;
};

namespace {

// The value of an integer field, whatever its width; 0 when it has none.
uint64_t ValueOf(NoxField& field) {
  uint64_t v = 0;
  if (!field.Convert(v).ok()) return 0;
  return v;
}

// The nested message of a MESSAGE field, or null.
NoxMsg* Nested(NoxField& field) {
  return field.value.type == NOXMSG_MESSAGE ? field.value.val.msg : nullptr;
}

// Whether a nested message has no fields.
bool IsEmpty(NoxField& field) {
  NoxMsg* m = Nested(field);
  if (field.value.size == 0 || m == nullptr) return true;
  NoxField first;
  return !first.First(m).ok();
}

}  // namespace

NoxMsg_validate_level MapLume3ToNoxMsgValidateLevel(NoxLume3_validate_level level) {
  switch (level) {
    case 1:
      return NOXMSG_VALIDATE_DATA;
    case 2:
      return NOXMSG_VALIDATE_CONTENT;
    default:
      return NOXMSG_VALIDATE_STRUCTURE;
  }
}

Lume3Validator::Lume3Validator(NoxLume3_validate_level level, ValidateReporter* reporter)
    : level_(level >= 0 && level <= 2 ? level : 0), reporter_(reporter) {
  if (reporter_ == nullptr) {
    reporter_ = new ValidateReporter();
    ownsReporter_ = true;
  }
  msgLevel_ = MapLume3ToNoxMsgValidateLevel(level_);
}

Lume3Validator::~Lume3Validator() {
  if (ownsReporter_) delete reporter_;
}

bool Lume3Validator::SetLevel(NoxLume3_validate_level level) {
  if (level < 0 || level > 2) return true;
  level_ = level;
  msgLevel_ = MapLume3ToNoxMsgValidateLevel(level);
  return false;
}

bool Lume3Validator::Error(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(text_, sizeof text_, format, ap);
  va_end(ap);
  reporter_->Error(text_, nullptr);
  failed_ = true;
  return false;
}

bool Lume3Validator::Warning(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(text_, sizeof text_, format, ap);
  va_end(ap);
  if (reporter_->Warning(text_, nullptr) != 0)
    return Error("%s: Result of warning is not zero, stop validate.", name_);
  warned_ = true;
  return true;
}

void Lume3Validator::Info(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(text_, sizeof text_, format, ap);
  va_end(ap);
  reporter_->Info(text_, nullptr);
}

NoxErr Lume3Validator::Finish() {
  int32_t code = failed_   ? NOX_LUME3_INVALID
                 : warned_ ? NOX_LUME3_VALID_WITH_WARNINGS
                           : NOX_LUME3_VALID;
  result_ = NoxErr(NOX_ERR_CLASS_LUME3, code);
  return result_;
}

Lume3Validator::Found Lume3Validator::_ValidateField(NoxMsg* msg, NoxField& field, const char* name,
                                                     NoxMsg_type type, uint32_t size,
                                                     NoxMsg_type hintType, uint32_t hintSize,
                                                     bool optional, const char* label) {
  const char* shown = label ? label : name ? name : "<null>";
  if (msg != nullptr) {
    field.ReUse();
    if (name == nullptr || !msg->Get(name, field).ok()) {
      if (optional) {
        Info("%s: No optional field %s", name_, shown);
        return kAbsent;
      }
      Error("%s: No necessary field %s", name_, shown);
      return kFailed;
    }
  }
  if (type != 0 && field.value.type != type) {
    Error("%s: Incorrect type for field %s (%s). The correct type must be %s.", name_, shown,
          NoxMsg::TypeStr(field.value.type), NoxMsg::TypeStr(type));
    return kFailed;
  }
  if (size != 0 && field.value.size != size) {
    Error("%s: Incorrect size for field %s (%u). The correct size must be %u byte(s).", name_,
          shown, field.value.size, size);
    return kFailed;
  }
  if (hintType != 0 && field.hint.type != hintType) {
    Error("%s: Incorrect hint type for field %s (%s). The correct hint type must be %s.", name_,
          shown, NoxMsg::TypeStr(field.hint.type), NoxMsg::TypeStr(hintType));
    return kFailed;
  }
  if (hintSize != 0 && field.hint.size != hintSize) {
    Error("%s: Incorrect hint size for field %s (%u). The correct hint size must be %u byte(s).",
          name_, shown, field.hint.size, hintSize);
    return kFailed;
  }
  return kPresent;
}

bool Lume3Validator::CheckTable(NoxMsg& msg, const Row* rows, int n) {
  NoxField field;
  for (int i = 0; i < n; ++i)
    if (_ValidateField(&msg, field, rows[i].name, rows[i].type, rows[i].size, NOXMSG_NODATA, 0,
                       rows[i].optional) == kFailed)
      return false;
  return true;
}

bool Lume3Validator::Frame(NoxMsg& msg, char* buffer, unsigned long length, const char* kind,
                           const char* formatError, uint16_t magic) {
  name_ = kind;
  failed_ = false;
  warned_ = false;
  text_[0] = '\0';
  msg.SetInstanceNameSeparator('.');
  if (!UnpackNested(msg, buffer, length > UINT32_MAX ? 0 : static_cast<uint32_t>(length),
                    formatError))
    return false;
  NoxField field;
  if (!field.First(&msg).ok() || field.name == nullptr || strcmp(field.name, "M") != 0)
    return Error("%s: No necessary field M. It must be the first field.", name_);
  if (_ValidateField(nullptr, field, "M", NOXMSG_UINT, 2, NOXMSG_NODATA, 0, false) == kFailed)
    return false;
  if (level_ > 0) {
    const uint64_t m = ValueOf(field);
    if (m != magic) {
      if (magic == NOX_LUME3_SUB_MAGIC)
        return Error(
            "%s: Incorrect data for field M (0x%x). The correct data must be "
            "NOX_LUME3_SUB_MAGIC (0x5a88).",
            name_, static_cast<unsigned>(m));
      return Error(
          "%s: Incorrect data for field M (0x%x). The correct data must be "
          "NOX_LUME3_PUB_MAGIC (0x5a89).",
          name_, static_cast<unsigned>(m));
    }
  }
  return true;
}

bool Lume3Validator::UnpackNested(NoxMsg& msg, const char* data, uint32_t size,
                                  const char* formatError) {
  if (data == nullptr || size < NOXMSG_HEADER_SIZE) return Error(formatError, name_);
  msg.SetInstanceFailSafe(msgLevel_, reporter_);
  NoxErr e = msg.UnPackReceived(const_cast<char*>(data), size);
  if (e.ok()) return true;
  if (e.errClass == NOX_ERR_CLASS_MSG && e.errCode == 16) {
    warned_ = true;
    return true;
  }
  return Error(formatError, name_);
}

bool Lume3Validator::SizeIn(NoxMsg& msg, const char* name, uint32_t a, uint32_t b, uint32_t c,
                            const char* sizeText) {
  NoxField field;
  if (!msg.Get(name, field).ok()) return true;
  const uint32_t size = field.value.size;
  if (size == a || size == b || (c != 0 && size == c)) return true;
  return Error("%s: Incorrect size for field %s (%u). The correct size must be %s byte(s).", name_,
               name, size, sizeText);
}

// --- subscription requests ---

NoxErr Lume3Validator::ValidateSubMsg(char* buffer, unsigned long length) {
  static const Row rows[] = {
      {"T", NOXMSG_UINT, 2, false},    {"A", NOXMSG_MESSAGE, 0, true},
      {"A.U", NOXMSG_STRING, 0, true}, {"A.H", NOXMSG_STRING, 0, true},
      {"A.A", NOXMSG_STRING, 0, true}, {"A.P", NOXMSG_UINT, 4, true},
      {"R", NOXMSG_OPAQUE, 0, true},   {"S", NOXMSG_MESSAGE, 0, false},
  };
  NoxMsg msg;
  if (!Frame(msg, buffer, length, "SubMsg", "%s: Incorrect NoxMsg format for subscriber message.",
             NOX_LUME3_SUB_MAGIC) ||
      !CheckTable(msg, rows, sizeof rows / sizeof rows[0]))
    return Finish();
  NoxField s;
  msg.Get("S", s);
  if (IsEmpty(s)) {
    if (!Warning("%s: No subject being subscribed in field S", name_)) return Finish();
  } else {
    NoxField entry;
    char label[300];
    for (NoxErr e = entry.First(Nested(s)); e.ok(); e = entry.Next()) {
      snprintf(label, sizeof label, "S.%s", entry.name ? entry.name : "");
      if (_ValidateField(nullptr, entry, label, NOXMSG_BOOLEAN, 0, NOXMSG_NODATA, 0, false) ==
          kFailed)
        return Finish();
    }
  }
  if (level_ > 0) {
    NoxField t;
    msg.Get("T", t);
    const uint64_t code = ValueOf(t);
    static const uint64_t kCodes[] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 128, 132};
    bool known = false;
    for (uint64_t k : kCodes) known = known || code == k;
    if (!known) Error("%s: Incorrect data for field T (0x%x).", name_, static_cast<unsigned>(code));
  }
  return Finish();
}

// --- publications and renames ---

NoxErr Lume3Validator::ValidatePubMsg(char* buffer, unsigned long length) {
  NoxMsg msg;
  if (!Frame(msg, buffer, length, "PubMsg", "%s: Incorrect NoxMsg format for publisher message.",
             NOX_LUME3_PUB_MAGIC))
    return Finish();
  NoxField t;
  if (!msg.Get("T", t).ok()) {
    Info("%s: No optional field T", name_);
    _ValidatePubMsg(msg);
    return Finish();
  }
  if (t.value.type != NOXMSG_UINT) {
    Error("%s: Incorrect type for field T (%s). The correct type must be %s.", name_,
          NoxMsg::TypeStr(t.value.type), NoxMsg::TypeStr(NOXMSG_UINT));
    return Finish();
  }
  if (t.value.size != 1 && t.value.size != 2) {
    Error("%s: Incorrect size for field T (%u). The correct size must be 1 or 2 byte(s).", name_,
          t.value.size);
    return Finish();
  }
  const uint64_t type = ValueOf(t);
  if (level_ > 0 && type > NOX_MSG_TYPE_COUNT) {
    Error(
        "%s: Incorrect data for field T (0x%x). The correct data must be one of the NoxMsgType "
        "enum values.",
        name_, static_cast<unsigned>(type));
    return Finish();
  }
  if (type == NOX_MSG_RENAME) {
    name_ = "RenameMsg";
    _ValidateRenameMsg(msg);
  } else {
    name_ = "PubMsg";
    _ValidatePubMsg(msg);
  }
  return Finish();
}

bool Lume3Validator::_ValidatePubMsg(NoxMsg& msg) {
  static const Row rows[] = {
      {"C", NOXMSG_UINT, 1, true},     {"I", NOXMSG_UINT, 0, true},
      {"S", NOXMSG_UINT, 0, true},     {"G", NOXMSG_UINT, 2, true},
      {"E", NOXMSG_UINT, 0, true},     {"U", NOXMSG_UINT, 4, true},
      {"F", NOXMSG_STRING, 0, true},   {"W", NOXMSG_STRING, 0, true},
      {"f", NOXMSG_UINT, 1, true},     {"t", NOXMSG_UINT, 0, true},
      {"L", NOXMSG_OPAQUE, 0, true},   {"A", NOXMSG_MESSAGE, 0, true},
      {"A.U", NOXMSG_STRING, 0, true}, {"A.H", NOXMSG_STRING, 0, true},
      {"A.A", NOXMSG_STRING, 0, true}, {"A.P", NOXMSG_UINT, 4, true},
      {"D", NOXMSG_MESSAGE, 0, false},
  };
  if (!CheckTable(msg, rows, sizeof rows / sizeof rows[0])) return false;
  if (!SizeIn(msg, "I", 1, 2, 0, "1 or 2") || !SizeIn(msg, "S", 1, 2, 0, "1 or 2") ||
      !SizeIn(msg, "E", 1, 2, 0, "1 or 2") || !SizeIn(msg, "t", 1, 2, 4, "1, 2, or 4"))
    return false;

  NoxField d;
  msg.Get("D", d);
  if (IsEmpty(d)) {
    if (!Warning("%s: No data being published in field D", name_)) return false;
  } else {
    NoxField entry;
    char label[300];
    for (NoxErr e = entry.First(Nested(d)); e.ok(); e = entry.Next()) {
      const char* subject = entry.name ? entry.name : "";
      snprintf(label, sizeof label, "D.%s", subject);
      const bool opaque = entry.value.type == NOXMSG_OPAQUE;
      const bool emptyMsg = entry.value.type == NOXMSG_MESSAGE && entry.value.size == 0;
      if (!opaque && !emptyMsg)
        return Error("%s: Incorrect type for field %s (%s). The correct type must be %s.", name_,
                     label, NoxMsg::TypeStr(entry.value.type), NoxMsg::TypeStr(NOXMSG_OPAQUE));
      if (entry.value.size == 0) {
        if (!Warning("%s: No data being published in subject %s", name_, subject)) return false;
        continue;
      }
      if (level_ > 0) {
        NoxMsg data;
        if (!UnpackNested(data, entry.value.data, entry.value.size,
                          "%s: Incorrect published data format."))
          return false;
      }
    }
  }

  if (level_ > 0) {
    NoxField f;
    if (msg.Get("C", f).ok()) {
      const unsigned c = static_cast<uint8_t>(f.value.data ? f.value.data[0] : 0);
      if (c > 2) return Error("%s: Incorrect data for field C (0x%x).", name_, c);
    }
    f.ReUse();
    if (msg.Get("S", f).ok() && ValueOf(f) > NOX_STATUS_COUNT)
      return Error(
          "%s: Incorrect data for field S (0x%x). The correct data must be one of the "
          "NoxRecStatus enum values.",
          name_, static_cast<unsigned>(ValueOf(f)));
    f.ReUse();
    if (msg.Get("t", f).ok() && ValueOf(f) > 7)
      return Error(
          "%s: Incorrect data for field t (0x%x). The correct data must be one of the "
          "TorvDataType enum values.",
          name_, static_cast<unsigned>(ValueOf(f)));
  }
  return true;
}

bool Lume3Validator::_ValidateRenameMsg(NoxMsg& msg) {
  static const Row rows[] = {{"S", NOXMSG_UINT, 0, true}, {"D", NOXMSG_MESSAGE, 0, false}};
  if (!CheckTable(msg, rows, 2) || !SizeIn(msg, "S", 1, 2, 0, "1 or 2")) return false;
  NoxField d;
  msg.Get("D", d);
  if (IsEmpty(d)) {
    if (!Warning("%s: No data being published for rename in field D", name_)) return false;
  } else {
    NoxField entry;
    char label[300];
    for (NoxErr e = entry.First(Nested(d)); e.ok(); e = entry.Next()) {
      snprintf(label, sizeof label, "D.%s", entry.name ? entry.name : "");
      if (_ValidateField(nullptr, entry, label, NOXMSG_STRING, 0, NOXMSG_NODATA, 0, false) ==
          kFailed)
        return false;
    }
  }
  if (level_ > 0) {
    NoxField s;
    if (msg.Get("S", s).ok() && ValueOf(s) > NOX_STATUS_COUNT)
      return Error(
          "%s: Incorrect data for field S (0x%x). The correct data must be one of the "
          "NoxRecStatus enum values.",
          name_, static_cast<unsigned>(ValueOf(s)));
  }
  return true;
}

// --- contributions and their replies ---

NoxErr Lume3Validator::ValidateContribMsg(char* buffer, unsigned long length) {
  static const Row rows[] = {
      {"A", NOXMSG_MESSAGE, 0, true},  {"A.U", NOXMSG_STRING, 0, true},
      {"A.H", NOXMSG_STRING, 0, true}, {"A.A", NOXMSG_STRING, 0, true},
      {"A.P", NOXMSG_UINT, 4, true},   {"C", NOXMSG_MESSAGE, 0, false},
  };
  NoxMsg msg;
  if (!Frame(msg, buffer, length, "ContribMsg",
             "%s: Incorrect NoxMsg format for contribution message.", NOX_LUME3_PUB_MAGIC) ||
      !CheckTable(msg, rows, sizeof rows / sizeof rows[0]))
    return Finish();
  NoxField c;
  msg.Get("C", c);
  if (IsEmpty(c)) {
    Warning("%s: No data being contributed in field C", name_);
    return Finish();
  }
  NoxField entry;
  char label[300];
  for (NoxErr e = entry.First(Nested(c)); e.ok(); e = entry.Next()) {
    const char* subject = entry.name ? entry.name : "";
    snprintf(label, sizeof label, "C.%s", subject);
    if (_ValidateField(nullptr, entry, label, NOXMSG_OPAQUE, 0, NOXMSG_OPAQUE, 0, false) == kFailed)
      return Finish();
    if (entry.value.size == 0) {
      if (!Warning("%s: No data being contributed in subject %s", name_, subject)) return Finish();
      continue;
    }
    if (level_ > 0) {
      NoxMsg data;
      if (!UnpackNested(data, entry.value.data, entry.value.size,
                        "%s: Incorrect contributed data format."))
        return Finish();
    }
  }
  return Finish();
}

NoxErr Lume3Validator::ValidateContribReplyMsg(char* buffer, unsigned long length) {
  static const Row rows[] = {
      {"T", NOXMSG_UINT, 0, true},
      {"S", NOXMSG_UINT, 0, true},
      {"F", NOXMSG_STRING, 0, true},
      {"D", NOXMSG_MESSAGE, 0, false},
  };
  NoxMsg msg;
  if (!Frame(msg, buffer, length, "ContribReplyMsg",
             "%s: Incorrect NoxMsg format for contribution reply message.", NOX_LUME3_PUB_MAGIC) ||
      !CheckTable(msg, rows, sizeof rows / sizeof rows[0]) ||
      !SizeIn(msg, "T", 1, 2, 0, "1 or 2") || !SizeIn(msg, "S", 1, 2, 0, "1 or 2"))
    return Finish();
  NoxField d;
  msg.Get("D", d);
  if (IsEmpty(d)) {
    if (!Warning("%s: No data being acknowledged in field D", name_)) return Finish();
  } else {
    NoxField entry;
    char label[300];
    for (NoxErr e = entry.First(Nested(d)); e.ok(); e = entry.Next()) {
      snprintf(label, sizeof label, "D.%s", entry.name ? entry.name : "");
      if (_ValidateField(nullptr, entry, label, NOXMSG_STRING, 0, NOXMSG_OPAQUE, 0, false) ==
          kFailed)
        return Finish();
    }
  }
  if (level_ > 0) {
    NoxField f;
    if (msg.Get("T", f).ok() && ValueOf(f) != NOX_MSG_CONTRIB_REPLY) {
      Error(
          "%s: Incorrect data for field T (0x%x). The correct data must be "
          "NOX_MSG_CONTRIB_REPLY (0x14).",
          name_, static_cast<unsigned>(ValueOf(f)));
      return Finish();
    }
    f.ReUse();
    if (msg.Get("S", f).ok()) {
      const uint64_t s = ValueOf(f);
      if (s != NOX_STATUS_OK && s != NOX_STATUS_CONTRIB_ACK && s != NOX_STATUS_CONTRIB_NACK)
        Error(
            "%s: Incorrect data for field S (0x%x). The correct data must be NOX_STATUS_OK "
            "(0x00), NOX_STATUS_CONTRIB_ACK (0x51), or NOX_STATUS_CONTRIB_NACK (0x52).",
            name_, static_cast<unsigned>(s));
    }
  }
  return Finish();
}

// --- group messages ---

NoxErr Lume3Validator::ValidateGroupMsg(char* buffer, unsigned long length) {
  static const Row rows[] = {
      {"U", NOXMSG_UINT, 4, true},
      {"F", NOXMSG_STRING, 0, true},
      {"L", NOXMSG_OPAQUE, 0, true},
      {"GRP_MSG_TYPE", NOXMSG_UINT, 0, false},
  };
  static const Row status[] = {
      {"MSG_TYPE", NOXMSG_UINT, 0, false},
      {"REC_STATUS", NOXMSG_UINT, 0, false},
      {"OLD_GROUP", NOXMSG_UINT, 2, false},
  };
  static const Row merge[] = {{"OLD_GROUP", NOXMSG_UINT, 2, false},
                              {"NEW_GROUP", NOXMSG_UINT, 2, false}};
  static const Row change[] = {{"SUBJECT", NOXMSG_STRING, 0, false},
                               {"NEW_GROUP", NOXMSG_UINT, 2, false}};
  NoxMsg msg;
  if (!Frame(msg, buffer, length, "GroupMsg", "%s: Incorrect NoxMsg format for group message.",
             NOX_LUME3_PUB_MAGIC) ||
      !CheckTable(msg, rows, sizeof rows / sizeof rows[0]) ||
      !SizeIn(msg, "GRP_MSG_TYPE", 1, 2, 0, "1 or 2"))
    return Finish();
  NoxField g;
  msg.Get("GRP_MSG_TYPE", g);
  const uint64_t kind = ValueOf(g);
  if (level_ > 0 && kind != NOX_MSG_GROUP_STATUS && kind != NOX_MSG_GROUP_MERGE &&
      kind != NOX_MSG_GROUP_CHANGE) {
    Error(
        "%s: Incorrect data for field GRP_MSG_TYPE (0x%x). The correct data must be "
        "NOX_MSG_GROUP_STATUS (0x15), NOX_MSG_GROUP_MERGE (0x16), or NOX_MSG_GROUP_CHANGE (0x17).",
        name_, static_cast<unsigned>(kind));
    return Finish();
  }
  if (kind == NOX_MSG_GROUP_STATUS) {
    if (!CheckTable(msg, status, 3) || !SizeIn(msg, "MSG_TYPE", 1, 2, 0, "1 or 2") ||
        !SizeIn(msg, "REC_STATUS", 1, 2, 0, "1 or 2"))
      return Finish();
    if (level_ > 0) {
      NoxField f;
      msg.Get("MSG_TYPE", f);
      if (ValueOf(f) > NOX_MSG_TYPE_COUNT) {
        Error(
            "%s: Incorrect data for field MSG_TYPE (0x%x). The correct data must be one of the "
            "NoxMsgType enum values.",
            name_, static_cast<unsigned>(ValueOf(f)));
        return Finish();
      }
      f.ReUse();
      msg.Get("REC_STATUS", f);
      if (ValueOf(f) > NOX_STATUS_COUNT)
        Error(
            "%s: Incorrect data for field REC_STATUS (0x%x). The correct data must be one of the "
            "NoxRecStatus enum values.",
            name_, static_cast<unsigned>(ValueOf(f)));
    }
  } else if (kind == NOX_MSG_GROUP_MERGE) {
    CheckTable(msg, merge, 2);
  } else if (kind == NOX_MSG_GROUP_CHANGE) {
    CheckTable(msg, change, 2);
  }
  return Finish();
}

// --- service lists ---

NoxErr Lume3Validator::ValidateServiceListMsg(char* buffer, unsigned long length) {
  static const Row rows[] = {{"U", NOXMSG_UINT, 4, true}, {"D", NOXMSG_OPAQUE, 0, false}};
  NoxMsg msg;
  if (!Frame(msg, buffer, length, "ServiceListMsg",
             "%s: Incorrect NoxMsg format for service list message.", NOX_LUME3_PUB_MAGIC) ||
      !CheckTable(msg, rows, 2))
    return Finish();
  NoxField d;
  msg.Get("D", d);
  if (d.value.size == 0) {
    Warning("%s: No service list data being published in field D", name_);
    return Finish();
  }
  if (level_ == 0) return Finish();
  NoxMsg list;
  if (!UnpackNested(list, d.value.data, d.value.size,
                    "%s: Incorrect NoxMsg format for DOV service list."))
    return Finish();
  NoxField service;
  char label[300];
  for (NoxErr e = service.First(&list); e.ok(); e = service.Next()) {
    const char* svc = service.name ? service.name : "";
    if (_ValidateField(nullptr, service, svc, NOXMSG_MESSAGE, 0, NOXMSG_NODATA, 0, false) ==
        kFailed)
      return Finish();
    NoxMsg* entry = Nested(service);
    for (const char* field : {"TYPE", "STATE", "INFRASTRUCTURE"}) {
      snprintf(label, sizeof label, "%s.%s", svc, field);
      NoxField f;
      if (entry == nullptr) {
        Error("%s: No necessary field %s", name_, label);
        return Finish();
      }
      if (_ValidateField(entry, f, field, NOXMSG_STRING, 0, NOXMSG_NODATA, 0, false, label) ==
          kFailed)
        return Finish();
    }
  }
  return Finish();
}

}  // namespace nox
}  // namespace qmx
