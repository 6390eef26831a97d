// Identity of a bus application: process id, user name, host name and a list
// of named text properties, copied to and from a message.
#pragma once

#include "busmsg/containers/NoxList.h"

namespace qmx {
namespace nox {

class NoxMsg;

class NoxAppProperty : public NoxListItem {
 public:
  NoxAppProperty(const char* name, const char* value);
  ~NoxAppProperty() override;
  NoxAppProperty(const NoxAppProperty&) = delete;
  NoxAppProperty& operator=(const NoxAppProperty&) = delete;
  void SetValue(const char* value);
  const char* Name() const { return name_; }
  const char* Value() const { return value_; }

 private:
  char* name_;
  char* value_;
};

class NoxApplication {
 public:
  // The identity of the current process.
  NoxApplication();
  // Sets only what is given: a pid that is not 0, a user or host that is not
  // null.
  NoxApplication(unsigned long pid, const char* user, const char* host);
  ~NoxApplication();
  NoxApplication(const NoxApplication&) = delete;
  NoxApplication& operator=(const NoxApplication&) = delete;

  // Replaces the value of an existing property (keeping its place) or
  // appends a new one. A null name is ignored.
  void SetProperty(const char* name, const char* value);
  // Null when absent.
  const char* GetProperty(const char* name) const;
  int GetNumProperties() const { return properties_.count; }
  bool GetProperty(int index, const char** name, const char** value) const;

  void SetPid(unsigned long pid);
  void SetUserName(const char* text);
  void SetHostName(const char* text);
  unsigned long GetPid() const { return pid_; }
  const char* GetUserName() const { return user_; }
  const char* GetHostName() const { return host_; }

  // Appends every property as a string field named by the property.
  void CopyToMsg(NoxMsg* msg) const;
  // Applies the message's string fields: "pid", "user", "host" set the
  // identity, any other name a property. Other fields are skipped.
  void CopyFromMsg(NoxMsg* msg);

 private:
  unsigned long pid_ = 0;
  char* user_ = nullptr;
  char* host_ = nullptr;
  NoxList properties_;
};

// The process's management record; it has no state.
class NoxManagement {
 public:
  NoxManagement() = default;
};

}  // namespace nox
}  // namespace qmx
