// Status: the base of every status value of the toolkit. It holds one status
// text in a narrow and a wide form, independent of each other (setting one
// never changes the other; nothing converts between them). Each form is kept
// either as a string object or as a raw pointer:
//   - setStatusText()/setStatusTextW() store an owned copy;
//   - setStatusTextRaw()/setStatusTextWRaw() keep the caller's pointer without
//     copying: the caller keeps it valid until it is replaced or the status is
//     destroyed. A copy of the status takes its own copy of a raw text.
// The getters are const but fill the string objects on first use, so one
// status is used by one thread at a time.
//
// A plain status keeps its narrow text up to the first NUL. A subclass built
// with WholeText keeps it whole, embedded NULs included, in the same one text
// (setStatusText, assignStatusText, copies and assignment alike).
#pragma once

#include <cstdint>
#include <memory>

#include "common/QMX_String.h"
#include "common/QMX_WString.h"

namespace qmx {
namespace common {

class Status {
 public:
  Status();
  Status(const Status& other);
  Status& operator=(const Status& other);
  virtual ~Status();

  // Drops the raw narrow text and stores a copy of text (up to its first NUL).
  virtual void setStatusText(const QMX_String& text);
  // The base's own narrow text set from `length` units at `text` (ending at
  // a NUL before that), as setStatusText of that text would store it, but
  // without a temporary string: the stored string keeps its buffer when the
  // text fits, so a status refilled per message allocates nothing once warm.
  // Not virtual: a subclass that keeps its text elsewhere does not see it.
  void assignStatusText(const char* text, uint32_t length);
  // The narrow text: the stored string, else the raw text, else empty.
  const QMX_String& getStatusText() const;
  // The same text as getStatusText().c_str(), without making the stored
  // string: a consumer that reads each status once (q's thread, per event)
  // allocates nothing for it. Valid until the text is set again.
  const char* statusTextChars() const;
  void setStatusTextW(const QMX_WString& text);
  const QMX_WString& getStatusTextW() const;

  // Keeps `text` itself (not copied, not owned) as the narrow text.
  void setStatusTextRaw(const char* text);
  void setStatusTextWRaw(const wchar_t* text);

 protected:
  struct WholeText {};
  explicit Status(WholeText);
  Status(const Status& other, WholeText);

 private:
  void dropRawText();
  void dropRawTextW();

  mutable std::unique_ptr<QMX_String> statusText_;
  const char* rawText_ = nullptr;
  mutable std::unique_ptr<QMX_WString> statusTextW_;
  const wchar_t* rawTextW_ = nullptr;
  bool ownsRawText_ = false;
  bool ownsRawTextW_ = false;
  bool wholeText_ = false;
};

// The status carried by the toolkit's exceptions: a Status plus a state and a
// status code. The toolkit sets state 1 or 2 and status code 1 or 3; any other
// 32-bit value is stored as given.
class GeneralExceptionStatus : public Status {
 public:
  enum State : int32_t {
    // The call itself was wrong (a null or invalid argument, a bad value).
    StateInvalidCall = 1,
    // The call is not allowed by the object's current content.
    StateNotAllowedNow = 2,
  };
  enum StatusCode : int32_t {
    StatusCodeGeneral = 1,
    // The target is gone: a handle already unregistered, a login closed.
    StatusCodeAlreadyClosed = 3,
  };

  GeneralExceptionStatus() = default;
  GeneralExceptionStatus(const GeneralExceptionStatus&) = default;
  GeneralExceptionStatus& operator=(const GeneralExceptionStatus&) = default;
  ~GeneralExceptionStatus() override = default;

  State getState() const { return state_; }
  StatusCode getStatusCode() const { return statusCode_; }
  void setState(const State& state) { state_ = state; }
  void setStatusCode(const StatusCode& code) { statusCode_ = code; }

 private:
  State state_ = StateInvalidCall;
  StatusCode statusCode_ = StatusCodeGeneral;
};

}  // namespace common
}  // namespace qmx
