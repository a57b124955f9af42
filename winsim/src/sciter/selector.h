// CSS selectors over the kit's DOM: the subset the pages use, and a little more where it is cheap.
#pragma once

#include "sciter/dom.h"

#include <optional>
#include <string>
#include <vector>

namespace winsim::sciter {

struct AttrTest {
  std::string name;
  char op = 0;  // 0 presence, '=' equal, '~' word, '^' prefix, '$' suffix, '*' contains, '|' dash
  std::wstring value;
  bool ignoreCase = false;
};

struct Compound;
using SelectorList = std::vector<std::vector<Compound>>;

struct Compound {
  char combinator = 0;  // how this compound relates to the one before: ' ', '>', '+', '~'
  std::string tag;      // empty or "*": any
  std::vector<std::wstring> ids;
  std::vector<std::wstring> classes;
  std::vector<AttrTest> attrs;
  std::vector<std::string> pseudos;  // structural and state pseudo-classes
  std::vector<SelectorList> nots;
};

// Parses a selector list; nothing for a selector we do not understand (or an empty one).
std::optional<SelectorList> ParseSelector(const std::string& text);
bool Matches(const SelectorList& list, const Node* n);

}  // namespace winsim::sciter
