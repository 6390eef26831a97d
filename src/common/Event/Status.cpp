/*
 * Stores, copies and reads one status text in two unrelated forms, narrow and wide. Each form has
 * a string object made on demand and a raw pointer beside it; a string that holds text wins, and
 * the raw text counts only while the string is missing or empty. Setters therefore drop the raw
 * pointer or clear the string, so that the newest text is the one read. Copying turns a borrowed
 * raw text into an owned array, and a flag per form tells whether to free it.
 */
#include "common/Event/Status.h"

#include <string.h>
#include <wchar.h>

namespace qmx {
namespace common {

namespace {

// Needs a NUL at text[length], since length + 1 units are copied: "abc" takes 4. The result must
// be released with delete[], as the drop methods do.
template <class C>
C* ownCopy(const C* text, size_t length) {
  C* copy = new C[length + 1];
  memcpy(copy, text, (length + 1) * sizeof(C));
  return copy;
}

const char* copyRaw(const char* text) { return text ? ownCopy(text, strlen(text)) : nullptr; }
const wchar_t* copyRaw(const wchar_t* text) { return text ? ownCopy(text, wcslen(text)) : nullptr; }

}  // namespace

Status::Status() = default;

Status::Status(WholeText) : wholeText_(true) {}

// The delegated copy leaves wholeText_ false, so the flag has to be set afterwards.
Status::Status(const Status& other, WholeText) : Status(other) { wholeText_ = true; }

Status::Status(const Status& other) {
  if (other.rawText_ != nullptr) {
    rawText_ = copyRaw(other.rawText_);
    ownsRawText_ = true;
  }
  if (other.statusText_) statusText_.reset(new QMX_String(other.getStatusText()));
  if (other.rawTextW_ != nullptr) {
    rawTextW_ = copyRaw(other.rawTextW_);
    ownsRawTextW_ = true;
  }
  if (other.statusTextW_) statusTextW_.reset(new QMX_WString(other.getStatusTextW()));
}

Status& Status::operator=(const Status& other) {
  // Without this check, self-assignment would free an owned raw text and then find nothing to
  // copy.
  if (this == &other) return *this;
  dropRawText();
  if (other.rawText_ != nullptr) {
    rawText_ = copyRaw(other.rawText_);
    ownsRawText_ = true;
  }
  // An existing string is reused, and emptied when the source has none, so that the getters fall
  // back to the raw text just copied.
  if (statusText_) {
    if (!other.statusText_)
      *statusText_ = "";
    else if (wholeText_)
      *statusText_ = other.getStatusText();
    else
      *statusText_ = other.getStatusText().c_str();
  } else if (other.statusText_) {
    statusText_.reset(new QMX_String(other.getStatusText()));
  }
  dropRawTextW();
  if (other.rawTextW_ != nullptr) {
    rawTextW_ = copyRaw(other.rawTextW_);
    ownsRawTextW_ = true;
  }
  if (statusTextW_) {
    *statusTextW_ = other.statusTextW_ ? other.getStatusTextW().c_str() : L"";
  } else if (other.statusTextW_) {
    statusTextW_.reset(new QMX_WString(other.getStatusTextW()));
  }
  return *this;
}

Status::~Status() {
  dropRawText();
  dropRawTextW();
}

// A borrowed pointer is only forgotten. The flag must be cleared too: setStatusTextRaw() does not
// touch it, and a stale true would later delete[] the caller's memory.
void Status::dropRawText() {
  if (ownsRawText_) delete[] rawText_;
  rawText_ = nullptr;
  ownsRawText_ = false;
}

void Status::dropRawTextW() {
  if (ownsRawTextW_) delete[] rawTextW_;
  rawTextW_ = nullptr;
  ownsRawTextW_ = false;
}

void Status::setStatusText(const QMX_String& text) {
  dropRawText();
  if (wholeText_) {
    if (statusText_)
      *statusText_ = text;
    else
      statusText_.reset(new QMX_String(text));
  } else if (statusText_) {
    *statusText_ = text.c_str();
  } else {
    statusText_.reset(new QMX_String(text.c_str()));
  }
}

void Status::assignStatusText(const char* text, uint32_t length) {
  if (rawText_ != nullptr) dropRawText();  // only a set raw text can be owned
  // The five bytes "ab\0cd" are cut to length 2 in a plain status and stay 5 with wholeText_.
  if (text != nullptr && !wholeText_) {
    if (const void* nul = memchr(text, 0, length))
      length = static_cast<uint32_t>(static_cast<const char*>(nul) - text);
  }
  if (text == nullptr || length == 0) {
    // No stored string reads as empty too: nothing to make.
    if (statusText_) statusText_->clear();
    return;
  }
  if (statusText_)
    statusText_->set(text, length, true);
  else
    statusText_.reset(new QMX_String(text, static_cast<int>(length)));
}

const QMX_String& Status::getStatusText() const {
  if (statusText_) {
    if (rawText_ != nullptr && statusText_->length() == 0) *statusText_ = rawText_;
  } else {
    statusText_.reset(new QMX_String(rawText_ != nullptr ? rawText_ : ""));
  }
  return *statusText_;
}

const char* Status::statusTextChars() const {
  // The order getStatusText() reads them in: a stored string that holds a
  // text, else the raw text, else whatever (empty) the string holds.
  if (statusText_ && statusText_->length() != 0) return statusText_->c_str();
  if (rawText_ != nullptr) return rawText_;
  return statusText_ ? statusText_->c_str() : "";
}

void Status::setStatusTextW(const QMX_WString& text) {
  dropRawTextW();
  // wholeText_ plays no part here: the wide text passes through c_str() and ends at its first NUL.
  if (!statusTextW_) statusTextW_.reset(new QMX_WString);
  *statusTextW_ = text.c_str();
}

const QMX_WString& Status::getStatusTextW() const {
  if (!statusTextW_) {
    statusTextW_.reset(new QMX_WString);
    *statusTextW_ = rawTextW_ != nullptr ? rawTextW_ : L"";
  } else if (rawTextW_ != nullptr && statusTextW_->length() == 0) {
    *statusTextW_ = rawTextW_;
  }
  return *statusTextW_;
}

void Status::setStatusTextRaw(const char* text) {
  dropRawText();
  rawText_ = text;
  // A string left with text would hide the new raw pointer from the getters.
  if (statusText_ && statusText_->length() != 0) statusText_->clear();
}

void Status::setStatusTextWRaw(const wchar_t* text) {
  dropRawTextW();
  rawTextW_ = text;
  if (statusTextW_ && statusTextW_->length() != 0) statusTextW_->clear();
}

}  // namespace common
}  // namespace qmx
