// Part of the test programs' precompiled header (tests/support/CMakeLists.txt):
// std::regex<char>'s members, its pattern compiler above all, are compiled
// once, in PchExternTemplates.cpp, instead of in every test file that builds
// a regex (about two seconds of each such file's compile under the
// sanitizers). Without the precompiled header (QMX_PCH=OFF) each file
// compiles them itself, as usual.
#pragma once
#include <regex>

extern template class std::basic_regex<char>;
