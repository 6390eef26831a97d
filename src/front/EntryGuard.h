// Nothing may unwind into q: an entry point runs its body through
// guardEntry(), which turns any exception that escapes it into a q error.
// The text stays in `text` (q reads it after the entry point returned):
//   a toolkit exception    its error text (see printQmxException),
//   a standard exception   "<name>: <what()>",
//   anything else          "<name>: unknown exception".
#pragma once

#include <exception>
#include <string>

#include "common/Exception/Exception.h"
#include "front/ErrorText.h"
#include "front/KdbHost.h"
#include "front/PexedClient.h"

namespace qmx {
namespace front {

template <typename Body>
K guardEntry(const char* name, ErrorText& text, Body body) {
  try {
    return body();
  } catch (const common::Exception& e) {
    printQmxException(e, text);
  } catch (const std::exception& e) {
    text.set((std::string(name) + ": " + e.what()).c_str());
  } catch (...) {
    text.set((std::string(name) + ": unknown exception").c_str());
  }
  return krr(text.c_str());
}

}  // namespace front
}  // namespace qmx
