// Deterministic damage for the fuzz tests of every library: a fixed seed gives the same cases on
// every run, so that a case that fails is found again by its number.
//
//   winsim::testing::Mutator m(41);
//   for (int i = 0; i < 300; ++i) {
//     std::string what;
//     const std::string damaged = m.Damage(original, &what);
//     ...  // parse it: no crash, no hang, and a refusal or what the original said
//   }
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace winsim::testing {

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : state_(seed) {}

  uint64_t Next();
  // A number in [0, n), n > 0.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

  // A damaged copy of binary bytes, one kind of damage picked at random: bytes flipped, cut short,
  // a long run inserted, a 16- or 32-bit field overwritten with a boundary value, a piece copied
  // over another. what names the damage.
  std::string Damage(const std::string& bytes, std::string* what);
  // The same for a text document, with deep nesting, long strings, NUL and a byte-order mark too.
  std::string DamageText(const std::string& text, std::string* what);
  // A JSON document with one value of it changed: its type, nested thousands deep, a long string,
  // a member removed or written twice; or its text damaged as DamageText does.
  std::string DamageJson(const nlohmann::json& document, std::string* what);

  std::string FlipBytes(std::string bytes, size_t count);
  std::string Truncate(const std::string& bytes);
  std::string InsertRun(std::string bytes, size_t length, char c);
  std::string OverwriteField(std::string bytes);
  std::string Splice(std::string bytes);

 private:
  uint64_t state_;
};

}  // namespace winsim::testing
