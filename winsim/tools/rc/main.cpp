// rc: appends resources to a built program, from a list of "TYPE NAME LANG path" lines.
//
//   # comment
//   SETTINGS 10005 1024 settings/settings.json
//   DLL      10015 1024 partner/sdk.dll
//
// TYPE and NAME are decimal ids or names (names are upper-cased); LANG is a decimal language id;
// the path (the rest of the line) is taken from the list's folder. Resources the program already
// carries stay unless the list names the same type, name and language.
//
//   rc --version 14.0.355.3101 <program>
//
// sets the program's version resource (RT_VERSION 1, language 1033) to that file and product
// version. Both options may be given; rewriting drops any signature of the program.
#include "internal/image_layout.h"
#include "resources/archive.h"
#include "resources/version_info.h"
#include "winsim/strings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

using namespace winsim::detail;

namespace {

int Usage() {
  std::fprintf(stderr, "usage: rc [--list <resources.list>] [--version a.b.c.d] <program>\n");
  return 2;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Parses the list into the set; prints "list:line: why" and returns false on the first error.
bool ReadList(const std::string& listPath, ResourceSet* set) {
  std::ifstream in(listPath);
  if (!in) {
    std::fprintf(stderr, "rc: cannot read %s: %s\n", listPath.c_str(), std::strerror(errno));
    return false;
  }
  std::string folder;
  size_t slash = listPath.find_last_of('/');
  if (slash != std::string::npos) folder = listPath.substr(0, slash + 1);
  std::set<ResourceKey> seen;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string text = Trim(line);
    if (text.empty() || text[0] == '#') continue;
    auto fail = [&](const std::string& why) {
      std::fprintf(stderr, "%s:%d: %s\n", listPath.c_str(), number, why.c_str());
      return false;
    };
    std::istringstream words(text);
    std::string type, name, lang;
    words >> type >> name >> lang;
    std::string file;
    std::getline(words, file);
    file = Trim(file);
    if (file.empty()) return fail("expected TYPE NAME LANG path");
    auto typeId = ResourceIdOfText(winsim::FromUtf8(type));
    auto nameId = ResourceIdOfText(winsim::FromUtf8(name));
    if (!typeId || !nameId) return fail("bad type or name");
    if (lang.find_first_not_of("0123456789") != std::string::npos || lang.size() > 5 || std::stoul(lang) > 0xFFFF)
      return fail("bad language: " + lang);
    ResourceKey key{*typeId, *nameId, static_cast<WORD>(std::stoul(lang))};
    if (!seen.insert(key).second) return fail("listed twice: " + type + " " + name + " " + lang);
    std::string path = file[0] == '/' ? file : folder + file;
    std::string data;
    if (!ReadFile(path, &data)) return fail("cannot read " + path + ": " + std::strerror(errno));
    (*set)[key] = std::move(data);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listPath, versionText, program;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--list") == 0 && i + 1 < argc) {
      listPath = argv[++i];
    } else if (std::strcmp(argv[i], "--version") == 0 && i + 1 < argc) {
      versionText = argv[++i];
    } else if (program.empty() && argv[i][0] != '-') {
      program = argv[i];
    } else {
      return Usage();
    }
  }
  if (program.empty() || (listPath.empty() && versionText.empty())) return Usage();
  ResourceSet listed;
  if (!listPath.empty() && !ReadList(listPath, &listed)) return 1;
  if (!versionText.empty()) {
    auto fixed = FixedInfoOfVersionText(versionText);
    if (!fixed) {
      std::fprintf(stderr, "rc: bad version %s (four parts 0..65535)\n", versionText.c_str());
      return 1;
    }
    listed[ResourceKey{ResourceId{true, 16, {}}, ResourceId{true, 1, {}}, 1033}] = BuildVersionInfoBlock(*fixed);
  }

  std::string bytes;
  auto layout = ReadImageLayout(program, &bytes);
  if (!layout) {
    std::fprintf(stderr, "rc: cannot read %s: %s\n", program.c_str(), std::strerror(errno));
    return 1;
  }
  ResourceSet set;
  if (layout->hasArchive &&
      !ReadResourceArchive(bytes.substr(layout->imageEnd, layout->archiveEnd - layout->imageEnd), &set)) {
    std::fprintf(stderr, "rc: %s: its resources cannot be read\n", program.c_str());
    return 1;
  }
  for (auto& [key, data] : listed) set[key] = std::move(data);
  if (DWORD status = RewriteResources(program, set)) {
    std::fprintf(stderr, "rc: cannot write %s (Windows status %u)\n", program.c_str(), status);
    return 1;
  }
  return 0;
}
