#include "mutations.h"

#include <algorithm>
#include <vector>

namespace winsim::testing {

uint64_t Mutator::Next() {
  // splitmix64: the same sequence on every platform and library.
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string Mutator::FlipBytes(std::string bytes, size_t count) {
  if (bytes.empty()) return bytes;
  for (size_t i = 0; i < count; ++i) bytes[Below(bytes.size())] ^= static_cast<char>(1 + Below(255));
  return bytes;
}

std::string Mutator::Truncate(const std::string& bytes) {
  return bytes.substr(0, bytes.empty() ? 0 : Below(bytes.size()));
}

std::string Mutator::InsertRun(std::string bytes, size_t length, char c) {
  bytes.insert(Below(bytes.size() + 1), length, c);
  return bytes;
}

std::string Mutator::OverwriteField(std::string bytes) {
  static const uint32_t kValues[] = {0, 1, 0xFF, 0x7F, 0x80, 0xFFFF, 0x7FFF, 0x8000, 0xFFFFFFFF, 0x7FFFFFFF,
                                     0x80000000, 0xFFFFFFFE, 0xFFFFFFFD, 0x10000, 0x1000};
  if (bytes.size() < 4) return FlipBytes(std::move(bytes), 1);
  const uint32_t value = kValues[Below(sizeof kValues / sizeof kValues[0])];
  const size_t width = Below(2) ? 4 : 2;
  // Fields of binary formats are mostly aligned.
  size_t at = Below(bytes.size() - width + 1);
  if (Below(4)) at &= ~(width - 1);
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

std::string Mutator::Splice(std::string bytes) {
  if (bytes.size() < 2) return bytes;
  const size_t from = Below(bytes.size()), to = Below(bytes.size());
  const size_t length = 1 + Below(std::min<size_t>(bytes.size() - std::max(from, to), 512));
  const std::string piece = bytes.substr(from, length);
  bytes.replace(to, piece.size(), piece);
  return bytes;
}

std::string Mutator::Damage(const std::string& bytes, std::string* what) {
  switch (Below(6)) {
    case 0:
      *what = "one byte changed";
      return FlipBytes(bytes, 1);
    case 1:
      *what = "bytes changed";
      return FlipBytes(bytes, 2 + Below(15));
    case 2:
      *what = "cut short";
      return Truncate(bytes);
    case 3:
      *what = "a run inserted";
      return InsertRun(bytes, 1 + Below(Below(4) ? 64 : 70000), static_cast<char>(Below(256)));
    case 4:
      *what = "a field overwritten";
      return OverwriteField(bytes);
    default:
      *what = "a piece copied elsewhere";
      return Splice(bytes);
  }
}

std::string Mutator::DamageText(const std::string& text, std::string* what) {
  switch (Below(5)) {
    case 0: {
      *what = "nested deep";
      const size_t depth = 100 + Below(20000);
      std::string out = text;
      const size_t at = Below(out.size() + 1);
      const bool arrays = Below(2);
      std::string open, close;
      for (size_t i = 0; i < depth; ++i) open += arrays ? "[" : "{\"k\":";
      if (Below(2)) close = std::string(depth, arrays ? ']' : '}');  // else left open
      out.insert(at, open + "1" + close);
      return out;
    }
    case 1:
      *what = "a long string";
      return InsertRun(text, 1000 + Below(2u << 20), static_cast<char>('a' + Below(26)));
    case 2: {
      *what = Below(2) ? "a NUL" : "a byte-order mark";
      std::string out = text;
      out.insert(Below(out.size() + 1), *what == "a NUL" ? std::string(1, '\0') : std::string("\xEF\xBB\xBF"));
      return out;
    }
    default:
      return Damage(text, what);
  }
}

namespace {

// A pointer to one value of the document, walked down at random.
nlohmann::json* Somewhere(nlohmann::json& value, Mutator& m) {
  nlohmann::json* at = &value;
  while ((at->is_object() || at->is_array()) && !at->empty() && m.Below(3) != 0) {
    auto it = at->begin();
    std::advance(it, static_cast<long>(m.Below(at->size())));
    at = &*it;
  }
  return at;
}

}  // namespace

std::string Mutator::DamageJson(const nlohmann::json& document, std::string* what) {
  if (Below(3) == 0) return DamageText(document.dump(), what);
  nlohmann::json changed = document;
  nlohmann::json* at = Somewhere(changed, *this);
  switch (Below(7)) {
    case 0: {
      static const nlohmann::json kOthers[] = {nullptr, true, 0, -1, 4294967296LL, INT64_MIN, 1e308, -0.5,
                                              "", "0", nlohmann::json::array(), nlohmann::json::object()};
      *what = "a value of another type";
      *at = kOthers[Below(sizeof kOthers / sizeof kOthers[0])];
      break;
    }
    case 1: {
      *what = "a value nested deep";
      nlohmann::json wrapped = *at;
      for (size_t i = 0, depth = 300 + Below(3000); i < depth; ++i) wrapped = nlohmann::json::array({wrapped});
      *at = std::move(wrapped);
      break;
    }
    case 2:
      *what = "a long string";
      *at = std::string(1000 + Below(2u << 20), 'x');
      break;
    case 3:
      if (at->is_object() && !at->empty()) {
        *what = "a member removed";
        at->erase(at->begin());
      } else {
        *what = "a value emptied";
        *at = at->is_string() ? nlohmann::json("") : nlohmann::json();
      }
      break;
    case 4: {
      // Written twice, the second time with another value: a reader takes one of them.
      *what = "a member written twice";
      std::string text = changed.dump();
      const size_t brace = text.find('{', Below(text.size()));
      const std::string key(1, static_cast<char>('a' + Below(26)));
      if (brace != std::string::npos) text.insert(brace + 1, "\"" + key + "\":0,");
      return text;
    }
    case 5:
      *what = "a string with control characters";
      *at = std::string("a\x01\x7f\xff\xfe" "b", 6);
      return changed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    default:
      *what = "the document wrapped";
      changed = nlohmann::json::array({changed});
      break;
  }
  return changed.dump();
}

}  // namespace winsim::testing
