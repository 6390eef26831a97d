// Second entry points of the subject text conversions.
#include "bus/client/qzprivate.h"

int _qzsess_subjFromString(unsigned char* buffer, int capacity, const char* text) {
  return _qz_subjFromString(buffer, capacity, text);
}

char* _qzsess_subjToString(char* text, int capacity, const unsigned char* subject) {
  return _qz_subjToString(text, capacity, subject);
}
