// The one list of q's entry points (front/QEntryPoints.h) against the places
// that must agree with it and are not made from it: the symbols the built
// library exports, the export map it is linked with, and the q script that
// binds the entry points.
#include "front/QEntryPoints.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using qmx::front::kQEntryPoints;

std::string readFile(const std::string& path) {
  std::string text;
  FILE* in = fopen(path.c_str(), "rb");
  if (!in) return text;
  char b[65536];
  size_t n;
  while ((n = fread(b, 1, sizeof b, in)) > 0) text.append(b, n);
  fclose(in);
  return text;
}

std::set<std::string> listedNames() {
  std::set<std::string> out;
  for (const auto& e : kQEntryPoints) out.insert(e.name);
  return out;
}

// The symbols an ELF64 shared object defines in its dynamic symbol table
// (what a process that loads it can find), with their types (STT_*); false
// with the reason when the file is not one that can be read so.
bool definedDynamicSymbols(const std::string& bytes, std::map<std::string, int>* out,
                           std::string* why) {
  auto within = [&](uint64_t off, uint64_t size) {
    return off <= bytes.size() && size <= bytes.size() - off;
  };
  Elf64_Ehdr eh;
  if (!within(0, sizeof eh)) return *why = "shorter than an ELF header", false;
  memcpy(&eh, bytes.data(), sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return *why = "not an ELF64 file", false;
  if (eh.e_shentsize != sizeof(Elf64_Shdr) ||
      !within(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr)))
    return *why = "section headers out of the file", false;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  memcpy(sections.data(), bytes.data() + eh.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_type != SHT_DYNSYM) continue;
    if (s.sh_entsize != sizeof(Elf64_Sym) || !within(s.sh_offset, s.sh_size) ||
        s.sh_link >= sections.size())
      return *why = "dynamic symbol table out of the file", false;
    const Elf64_Shdr& strtab = sections[s.sh_link];
    if (!within(strtab.sh_offset, strtab.sh_size))
      return *why = "dynamic string table out of the file", false;
    const char* names = bytes.data() + strtab.sh_offset;
    for (uint64_t i = 0; i < s.sh_size / sizeof(Elf64_Sym); ++i) {
      Elf64_Sym sym;
      memcpy(&sym, bytes.data() + s.sh_offset + i * sizeof sym, sizeof sym);
      if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) continue;
      if (ELF64_ST_BIND(sym.st_info) == STB_LOCAL) continue;
      if (sym.st_name >= strtab.sh_size ||
          !memchr(names + sym.st_name, 0, strtab.sh_size - sym.st_name))
        return *why = "a symbol name out of its table", false;
      (*out)[names + sym.st_name] = ELF64_ST_TYPE(sym.st_info);
    }
    return true;
  }
  return *why = "no dynamic symbol table", false;
}

// What q can find in the library it loads is exactly the list: a new entry
// point missing from the export map, or a symbol of ours left visible, shows
// here.
TEST(QEntryPoints, TheLibraryExportsTheListedEntryPointsAndNothingElse) {
#ifndef QMX_LIBRARY
  GTEST_SKIP() << "the front library is not built here";
#else
  const std::string bytes = readFile(QMX_LIBRARY);
  ASSERT_FALSE(bytes.empty()) << QMX_LIBRARY;
  std::map<std::string, int> defined;
  std::string why;
  ASSERT_TRUE(definedDynamicSymbols(bytes, &defined, &why)) << QMX_LIBRARY << ": " << why;
  std::set<std::string> names;
  for (const auto& d : defined) {
    names.insert(d.first);
    EXPECT_EQ(d.second, STT_FUNC) << d.first << " is not a function";
  }
  EXPECT_EQ(names, listedNames());
#endif
}

// The export map's global names are the list (its `local: *` hides the rest).
TEST(QEntryPoints, TheExportMapNamesTheListedEntryPoints) {
  const std::string path = std::string(QMX_SOURCE_DIR) + "/cmake/qmx.map";
  std::string text = readFile(path);
  ASSERT_FALSE(text.empty()) << path;
  text = std::regex_replace(text, std::regex("/\\*[^*]*\\*/"), " ");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("global:([^:]*)local:\\s*\\*\\s*;")))
      << "no global: ... local: *; in " << path;
  std::set<std::string> names;
  const std::string globals = m[1];
  std::regex name("([A-Za-z_][A-Za-z_0-9]*)\\s*;");
  for (std::sregex_iterator it(globals.begin(), globals.end(), name), end; it != end; ++it)
    names.insert((*it)[1]);
  EXPECT_EQ(names, listedNames());
}

// The q script binds each entry point with the rank of the list (the rank
// the front defines it with and qhost calls it with), and defines the four q
// functions the front calls.
TEST(QEntryPoints, TheQScriptBindsEachWithItsRankAndDefinesTheCallbacks) {
  const std::string path = std::string(QMX_SOURCE_DIR) + "/q/qmx.q";
  const std::string text = readFile(path);
  ASSERT_FALSE(text.empty()) << path;

  std::map<std::string, int> bound, listed;
  std::regex bind("2:\\(`([a-z]+);([0-9])\\)");
  for (std::sregex_iterator it(text.begin(), text.end(), bind), end; it != end; ++it)
    bound[(*it)[1]] = std::stoi((*it)[2]);
  for (const auto& e : kQEntryPoints) listed[e.name] = e.rank;
  EXPECT_EQ(bound, listed);
  for (const auto& e : kQEntryPoints)
    EXPECT_NE(text.find(std::string("\n") + e.name + ":"), std::string::npos)
        << e.name << " is not defined for the user";
  for (const char* name : {"f:", "stt:", "rec:", "dis:"})
    EXPECT_NE(text.find(std::string("\n") + name), std::string::npos) << name;
  // stt takes the item, the text and the state.
  EXPECT_NE(text.find("stt:{[s;t;n]"), std::string::npos);
}

}  // namespace
