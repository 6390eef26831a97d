// The one compile of what PchExternTemplates.h declares.
#include <regex>

template class std::basic_regex<char>;
