/*
 * Holds an application's identity as a list of named texts, with the process id, user and host
 * also kept in members of their own. The setters for those three write the member and the matching
 * property, so a walk over the list yields the whole identity. CopyToMsg relies on this and sends
 * just the list, while CopyFromMsg sends each string field back through the setters. The object
 * owns copies of its texts, and pointers from the getters last until that text is replaced or the
 * object is destroyed.
 */
#include "bus/sessions/NoxApplication.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxPort.h"

namespace qmx {
namespace nox {

namespace {

char* copyText(const char* text) { return text ? strdup(text) : nullptr; }

// Reads the whole text as an unsigned decimal, as "%lu" would accept it
// (leading blanks, an optional sign, digits); false when no digit is read.
bool readUnsigned(const char* text, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long value = strtoul(text, &end, 10);
  // An end pointer that hasn't moved means no digits were read. Text after the number is accepted,
  // so "12x" gives 12.
  if (end == text || errno == ERANGE) return false;
  *out = value;
  return true;
}

}  // namespace

NoxAppProperty::NoxAppProperty(const char* name, const char* value)
    : name_(copyText(name)), value_(copyText(value)) {}

NoxAppProperty::~NoxAppProperty() {
  free(name_);
  free(value_);
}

void NoxAppProperty::SetValue(const char* value) {
  // The copy is taken before the old text is freed, because value may point into the text being
  // replaced.
  char* copy = copyText(value);
  free(value_);
  value_ = copy;
}

NoxApplication::NoxApplication() {
  SetPid(static_cast<unsigned long>(getpid()));
  char buf[200];
  if (_noxGetUserName(buf, sizeof buf)) SetUserName(buf);
  if (gethostname(buf, sizeof buf) == 0) {
    // gethostname may leave a truncated name without a terminator, so the last byte is set by
    // hand.
    buf[sizeof buf - 1] = '\0';
    SetHostName(buf);
  }
}

NoxApplication::NoxApplication(unsigned long pid, const char* user, const char* host) {
  if (pid != 0) SetPid(pid);
  if (user) SetUserName(user);
  if (host) SetHostName(host);
}

NoxApplication::~NoxApplication() {
  free(user_);
  free(host_);
}

// Names are compared with case, and the list is searched from the front, so a name appears at most
// once.
void NoxApplication::SetProperty(const char* name, const char* value) {
  if (!name) return;
  for (NoxListItem* it = properties_.head; it; it = it->next) {
    auto* p = static_cast<NoxAppProperty*>(it);
    if (p->Name() && strcmp(p->Name(), name) == 0) {
      p->SetValue(value);
      return;
    }
  }
  properties_.AppendEnd(new NoxAppProperty(name, value));
}

const char* NoxApplication::GetProperty(const char* name) const {
  if (!name) return nullptr;
  for (NoxListItem* it = properties_.head; it; it = it->next) {
    auto* p = static_cast<NoxAppProperty*>(it);
    if (p->Name() && strcmp(p->Name(), name) == 0) return p->Value();
  }
  return nullptr;
}

bool NoxApplication::GetProperty(int index, const char** name, const char** value) const {
  if (index < 0) return false;
  NoxListItem* it = properties_.head;
  // Stops early when the list runs out, which leaves it null and makes an index at or past the
  // count return false.
  for (int i = 0; it && i < index; i++) it = it->next;
  if (!it) return false;
  auto* p = static_cast<NoxAppProperty*>(it);
  if (name) *name = p->Name();
  if (value) *value = p->Value();
  return true;
}

void NoxApplication::SetPid(unsigned long pid) {
  pid_ = pid;
  char buf[32];
  snprintf(buf, sizeof buf, "%lu", pid);
  SetProperty("pid", buf);
}

void NoxApplication::SetUserName(const char* text) {
  // Copied first for the same reason as in SetValue: text may be the string GetUserName returned.
  char* copy = copyText(text);
  free(user_);
  user_ = copy;
  SetProperty("user", text);
}

void NoxApplication::SetHostName(const char* text) {
  char* copy = copyText(text);
  free(host_);
  host_ = copy;
  SetProperty("host", text);
}

void NoxApplication::CopyToMsg(NoxMsg* msg) const {
  if (!msg) return;
  for (NoxListItem* it = properties_.head; it; it = it->next) {
    auto* p = static_cast<NoxAppProperty*>(it);
    // A property with a null value is sent as an empty string, so the receiver gets "" and not
    // null.
    msg->Append(p->Name(), p->Value() ? p->Value() : "");
  }
}

void NoxApplication::CopyFromMsg(NoxMsg* msg) {
  if (!msg) return;
  NoxField field;
  for (NoxErr e = field.First(msg); e.ok(); e = field.Next()) {
    if (field.value.type != NOXMSG_STRING || !field.value.data || !field.name) continue;
    // The value bytes are bounded by the field's size; a text without its
    // terminator inside them is taken up to the size.
    const char* data = field.value.data;
    size_t len = strnlen(data, field.value.size);
    char* text = static_cast<char*>(malloc(len + 1));
    if (!text) return;
    memcpy(text, data, len);
    text[len] = '\0';
    if (strcmp(field.name, "pid") == 0) {
      unsigned long pid;
      if (readUnsigned(text, &pid)) pid_ = pid;
      // The property keeps the text as received, while SetPid would print it anew: "007" gives
      // pid_ 7 and the property "007".
      SetProperty("pid", text);
    } else if (strcmp(field.name, "user") == 0) {
      SetUserName(text);
    } else if (strcmp(field.name, "host") == 0) {
      SetHostName(text);
    } else {
      SetProperty(field.name, text);
    }
    free(text);
  }
}

}  // namespace nox
}  // namespace qmx
