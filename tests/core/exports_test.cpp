/*
 * Compares the names the built library exports with a checked-in list, in both directions. The
 * actual names come from running nm on the library and the expected ones from a text file; both
 * are held as sets, so order and repeats don't matter. The paths of the library and the list are
 * macros that must be defined when this is compiled.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// Classes whose bodies are still being written: their names may be absent
// from the library for now. Remove a class once it is implemented.
const std::vector<std::string> kPendingClasses = {};

// Members match by the prefix "X::", while the typeinfo and vtable names must match in full.
// Otherwise a pending class "Foo" would also excuse "vtable for FooBar". With an empty list the
// result is false for every name.
bool BelongsToPendingClass(const std::string& name) {
  for (const std::string& cls : kPendingClasses) {
    for (const std::string& prefix :
         {cls + "::", "typeinfo for " + cls, "typeinfo name for " + cls, "vtable for " + cls}) {
      if (name.compare(0, prefix.size(), prefix) == 0 &&
          (prefix.back() == ':' || name.size() == prefix.size())) {
        return true;
      }
    }
  }
  return false;
}

// Demangled names of the defined dynamic symbols ("<value> <type> <name>").
std::set<std::string> DynamicSymbols(const std::string& library, std::string* error) {
  std::set<std::string> names;
  // nm's error output is merged into the same pipe, so it is read here and not lost on the
  // terminal.
  std::string command = "nm -D --defined-only -C '" + library + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *error = "cannot run nm";
    return names;
  }
  char line[8192];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Only the first two spaces separate fields, because demangled names contain spaces
    // themselves. In "0000000000001139 T Foo::bar(int, int)" they are at 16 and 18, and the name
    // is everything from 19 on.
    size_t first = text.find(' ');
    size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
    if (second == std::string::npos) {
      *error += "unexpected nm line: " + text + "\n";
      continue;
    }
    // Several symbols can demangle to the same name, such as the complete and base variants of a
    // constructor; the set keeps one.
    names.insert(text.substr(second + 1));
  }
  // A non-zero exit status is an error even if some lines were read, so a partial list can't pass
  // as the full one.
  if (pclose(pipe) != 0) *error += "nm failed";
  return names;
}

// Skips blank lines and lines starting with '#'. A file that can't be opened gives an empty set,
// which the test rejects.
std::set<std::string> ExpectedSymbols() {
  std::set<std::string> names;
  std::ifstream in(ORV_EXPECTED_EXPORTS);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    names.insert(line);
  }
  return names;
}

TEST(Exports, DynamicSymbolTableIsExactlyThePublicInterface) {
  std::string error;
  std::set<std::string> actual = DynamicSymbols(ORV_LIBRARY_FILE, &error);
  // Checked before comparing, since a failed nm run would make every expected name look missing.
  ASSERT_EQ(error, "");
  std::set<std::string> expected = ExpectedSymbols();
  ASSERT_FALSE(expected.empty()) << "cannot read " << ORV_EXPECTED_EXPORTS;

  // Collects all the names before the check, so one failure lists them all. Pending classes are
  // excused here but not in the opposite check: a name outside the list is reported whatever its
  // class.
  std::string missing;
  for (const std::string& name : expected) {
    if (actual.count(name) == 0 && !BelongsToPendingClass(name)) missing += "  " + name + "\n";
  }
  std::string unexpected;
  for (const std::string& name : actual) {
    if (expected.count(name) == 0) unexpected += "  " + name + "\n";
  }
  EXPECT_EQ(missing, "") << "exported names the library lacks";
  EXPECT_EQ(unexpected, "") << "names the library must not export";
}

}  // namespace
