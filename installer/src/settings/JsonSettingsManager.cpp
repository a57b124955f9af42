/*
 * Signs and verifies JSON settings documents and checks them against a validator document. Signing
 * and verifying both reduce a document to one canonical text and hash it with SHA-512, then
 * encrypt or decrypt that digest with RSA; "applicationSettings"."immutable" can carry a signature
 * of its own inside the signed whole. Validation runs in three passes: the description judges
 * members and types, unknown members bring warnings, and the rules compare values across the
 * document once the description holds. Messages gather in the shared errors list, which Validate
 * and ValidateFiles clear at their start, while signing and verifying append to it.
 */
#include "JsonSettingsManager.h"

#include "BoundedJson.h"
#include "RsaStrings.h"

#include <winsim/filesystem.h>

#include <boost/format.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace fs = winsim::filesystem;

using SortedDocument = JsonSettingsManager::SortedDocument;

namespace {

// The signature cannot be part of what it signs, so signing and verifying erase this member before
// they hash. ComputeDigest does not erase it; a caller that wants the signed digest has to do so
// first.
const char kSignature[] = "signature";

// ---- Canonical text: the format existing documents were signed in, every rule of it kept. ----

template <class J>
std::string ValueText(const J& value);

// The text is raw, without quotes or escapes. Null, and an array that arrives here as an element
// of another array, reach the default case and give an empty string.
template <class J>
std::string Scalar(const J& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.template get_ref<const typename J::string_t&>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: {
      // Integers keep their low 32 bits, read as signed: 4294967295 gives "-1" and 4294967296
      // gives "0". Widening the range here would change the digest of documents that hold such
      // numbers.
      uint64_t raw = value.is_number_unsigned() ? value.template get<uint64_t>()
                                                : static_cast<uint64_t>(value.template get<int64_t>());
      return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(raw)));
    }
    case nlohmann::json::value_t::number_float: {
      // Rounding to single precision comes before printing with six decimals, so 16777217.0 is
      // written as "16777216.000000". The first snprintf only measures; the buffer has one
      // character more for the terminating null, which resize takes off again.
      double single = static_cast<float>(value.template get<double>());
      int n = std::snprintf(nullptr, 0, "%f", single);
      std::string text(static_cast<size_t>(n) + 1, '\0');
      std::snprintf(&text[0], text.size(), "%f", single);
      text.resize(static_cast<size_t>(n));
      return text;
    }
    case nlohmann::json::value_t::boolean:
      return value.template get<bool>() ? "true" : "false";
    default:
      return std::string();
  }
}

// {"b":1,"a":"x"} becomes {a:x,b:1}. Null and an empty object both give {}.
template <class J>
std::string Canonical(const J& object) {
  // An array or a scalar raises the library's type error.
  if (!object.is_null() && !object.is_object()) (void)object.at(std::string());
  std::vector<std::string> keys;
  if (object.is_object())
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  // An ordered document iterates in insertion order, so without the sort it would give another
  // digest than the sorted document of the same content, and a signature made on one could not be
  // verified on the other.
  std::sort(keys.begin(), keys.end());  // char_traits<char> orders as unsigned bytes
  std::string text = "{";
  for (const std::string& key : keys) text += key + ":" + ValueText(object.find(key).value()) + ",";
  // Each member leaves a comma behind it. The last one is overwritten by the closing brace; a text
  // that is still "{" had no members and gets the brace appended.
  if (text == "{")
    text += "}";
  else
    text.back() = '}';
  return text;
}

// Calls back into Canonical for objects, so nesting is followed through objects and through
// objects inside arrays, but not through arrays directly inside arrays.
template <class J>
std::string ValueText(const J& value) {
  if (value.is_object()) return Canonical(value);
  if (!value.is_array()) return Scalar(value);
  std::string text = "[";
  for (const J& element : value) {
    // Items with empty text drop out, among them null, "" and a nested array: [1,null,[2],3] gives
    // [1,3]. In an object the name stays, so {"a":null} gives {a:}.
    std::string item = element.is_object() ? Canonical(element) : Scalar(element);
    if (!item.empty()) text += item + ",";
  }
  // Overwrites the last comma or, when nothing was appended, the opening bracket itself, so an
  // empty array is written as "]". Digests depend on this form.
  text.back() = ']';
  return text;
}

// Gives 128 uppercase hex digits. VerifySignature compares them as strings, so the case of the
// digits counts.
template <class J>
std::string Digest(const J& document) {
  const std::string canonical = Canonical(document);
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char byte : digest) hex += {kHex[byte >> 4], kHex[byte & 15]};
  return hex;
}

// A member of an object, null when absent; anything but an object raises the library's type error.
const SortedDocument& Member(const SortedDocument& node, const std::string& name) {
  // Static, so that the reference returned for an absent member stays valid after the call.
  static const SortedDocument null;
  if (!node.is_object()) return node.at(name);
  auto it = node.find(name);
  return it == node.end() ? null : *it;
}

// Paths and names go in as arguments, so a percent sign in them is printed and not read as a
// directive. A format that names %2% needs the overload with two arguments, since Boost raises on
// too few.
std::string Formatted(const char* format, const std::string& a) { return (boost::format(format) % a).str(); }
std::string Formatted(const char* format, const std::string& a, const std::string& b) {
  return (boost::format(format) % a % b).str();
}

std::string ChildPath(const std::string& path, const std::string& name) {
  return path.empty() ? name : path + "." + name;
}

std::string ItemPath(const std::string& path, size_t index) { return path + "[" + std::to_string(index) + "]"; }

// The type test comes first because the library finds 1.0 equal to 1; only a true integer passes.
bool IsIntegerOne(const SortedDocument& value) { return value.is_number_integer() && value == 1; }

// Fractions are cut toward zero, 2.9 to 2, and integers keep their low 32 bits, as in Scalar. Used
// for the text of messages, not for comparisons.
int32_t TruncatedInt(const SortedDocument& value) {
  if (value.is_number_float()) return static_cast<int32_t>(static_cast<int64_t>(value.get<double>()));
  if (value.is_number_unsigned()) return static_cast<int32_t>(static_cast<uint32_t>(value.get<uint64_t>()));
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value.get<int64_t>())));
}

// Errors and warnings share one list and differ by this prefix, so a list that is not empty does
// not mean that validation failed.
const char kAbsent[] = "Error. \"%1%\" - is absent";
const char kUnknown[] = "Warning. Unknown %1% \"%2%\" ";
const char kNotExist[] = "Error. File \"%1%\" does not exist.";
const char kNotOpened[] = "Error. File \"%1%\" can not be opened.";
const char kNotJson[] = "Error. File \"%1%\" content doesn't correspond to json format.";
const char kValidatorNotJson[] = "Error. File validator.json content doesn't correspond to json format.";

}  // namespace

// ---- Text and digest ----

std::string JsonSettingsManager::CanonicalText(const SortedDocument& object) { return Canonical(object); }
std::string JsonSettingsManager::CanonicalText(const OrderedDocument& object) { return Canonical(object); }
std::string JsonSettingsManager::ScalarText(const SortedDocument& value) { return Scalar(value); }
std::string JsonSettingsManager::ScalarText(const OrderedDocument& value) { return Scalar(value); }
std::string JsonSettingsManager::ComputeDigest(const SortedDocument& document) { return Digest(document); }
std::string JsonSettingsManager::ComputeDigest(const OrderedDocument& document) { return Digest(document); }

// ---- Signing and verifying ----

template <class Document>
bool JsonSettingsManager::SignAny(Document& document, const std::string& publicKeyDer) {
  // Erasing from null raises the library's type error, hence the test. A null document is hashed
  // as {} and becomes an object when the signature is stored.
  if (!document.is_null()) document.erase(kSignature);
  std::string digest = Digest(document);
  // Only the encryption and the storing are guarded here: a type error from the erase or the
  // digest, as for an array, goes to the caller. After a failed encryption the former signature is
  // already gone.
  try {
    document[kSignature] = Base64Encode(RsaEncryptString(digest, publicKeyDer));
    return true;
  } catch (const std::exception& e) {
    errors.push_back(e.what());
    return false;
  }
}

bool JsonSettingsManager::Sign(OrderedDocument& document, const std::string& publicKeyDer) {
  return SignAny(document, publicKeyDer);
}

bool JsonSettingsManager::Sign(SortedDocument& document, const std::string& publicKeyDer) {
  return SignAny(document, publicKeyDer);
}

bool JsonSettingsManager::VerifySignature(const SortedDocument& document, const std::string& privateKeyDer) {
  try {
    // A missing signature, one that is not a string and a digest that differs all return false
    // without a message; exceptions are what add one.
    if (!document.contains(kSignature)) return false;
    const SortedDocument& signature = document.at(kSignature);
    if (!signature.is_string()) return false;
    std::string decrypted = RsaDecryptString(Base64Decode(signature.get<std::string>()), privateKeyDer);
    // The signature is erased from a copy, as the caller's document is const and the digest was
    // made without that member.
    SortedDocument copy = document;
    copy.erase(kSignature);
    return decrypted == Digest(copy);
  } catch (const std::exception& e) {
    errors.push_back(e.what());
    return false;
  }
}

template <class Document>
bool JsonSettingsManager::SignSettingsAny(Document& document, const std::string& immutableKeyDer,
                                          const std::string& documentKeyDer) {
  try {
    if (!document.is_null()) document.erase(kSignature);
    if (!document.contains("applicationSettings")) return Sign(document, documentKeyDer);
    Document application = document.at("applicationSettings");
    if (!application.contains("immutable")) return Sign(document, documentKeyDer);
    Document immutable = application.at("immutable");
    if (immutable.contains(kSignature)) {
      // The whole-document digest must not cover the inner signature.
      immutable.erase(kSignature);
      application["immutable"] = immutable;
      document["applicationSettings"] = application;
    }
    // The order matters. The inner signature goes into the local copy only, so the document still
    // holds "immutable" without it when the outer digest is made; both are joined afterwards. The
    // outer signing runs even when the inner one failed, and the result is true only if both
    // succeeded.
    bool inner = Sign(immutable, immutableKeyDer);
    bool outer = Sign(document, documentKeyDer);
    application["immutable"] = immutable;
    document["applicationSettings"] = application;
    return inner && outer;
  } catch (const std::exception& e) {
    errors.push_back(e.what());
    return false;
  }
}

bool JsonSettingsManager::SignSettings(OrderedDocument& document, const std::string& immutableKeyDer,
                                       const std::string& documentKeyDer) {
  return SignSettingsAny(document, immutableKeyDer, documentKeyDer);
}

bool JsonSettingsManager::SignSettings(SortedDocument& document, const std::string& immutableKeyDer,
                                       const std::string& documentKeyDer) {
  return SignSettingsAny(document, immutableKeyDer, documentKeyDer);
}

bool JsonSettingsManager::VerifySettings(const SortedDocument& document, const std::string& immutableKeyDer,
                                         const std::string& documentKeyDer) {
  if (!document.contains("applicationSettings")) return VerifySignature(document, documentKeyDer);
  SortedDocument application = document.at("applicationSettings");
  if (!application.contains("immutable")) return VerifySignature(document, documentKeyDer);
  SortedDocument immutable = application.at("immutable");
  SortedDocument copy = document;
  // Mirrors SignSettingsAny: the inner signature is checked and then taken out of the copy,
  // because the outer digest was made without it. Leaving it in would make the outer check fail
  // for a correctly signed document.
  if (immutable.contains(kSignature)) {
    if (!VerifySignature(immutable, immutableKeyDer)) return false;
    immutable.erase(kSignature);
    application["immutable"] = immutable;
    copy["applicationSettings"] = application;
  }
  return VerifySignature(copy, documentKeyDer);
}

// ---- Validator ----

bool JsonSettingsManager::Validate(const SortedDocument& document, const SortedDocument& validator) {
  errors.clear();
  const SortedDocument& description = Member(validator, "description");
  bool ok = CheckDescription(description, document, std::string(), false);
  // Runs after a failed description too, so that one call reports both errors and warnings. Its
  // findings do not change the result.
  ReportUnknown(description, document, std::string(), nullptr);
  // Rules are evaluated only on a document whose members and types already fit.
  if (!ok) return false;
  return CheckRules(Member(validator, "rules"), document);
}

// Walks the description, not the document, so members the description lacks go unnoticed here and
// are left to ReportUnknown. With quiet set, the messages made directly in this call are held back
// while the result stays the same.
bool JsonSettingsManager::CheckDescription(const SortedDocument& description, const SortedDocument& node,
                                           const std::string& path, bool quiet) {
  bool ok = true;
  for (const auto& item : description.items()) {
    const std::string& name = item.key();
    const SortedDocument& nodeDescription = item.value();
    const std::string memberPath = ChildPath(path, name);
    try {
      // A node that is not an object counts as missing the member as well, so it gets two messages
      // per described member: absent, then the type expected.
      bool missing = !node.is_object() || !node.contains(name);
      if (missing) {
        if (!quiet) errors.push_back(Formatted(kAbsent, memberPath));
        ok = false;
      }
      if (!node.is_object()) {
        if (!quiet) AddTypeError(nodeDescription, memberPath);
        ok = false;
        continue;
      }
      if (missing) continue;

      const SortedDocument& value = node.at(name);
      int kind = Member(nodeDescription, "t").get<int>();
      const SortedDocument& v = Member(nodeDescription, "v");
      bool match = false;
      // "t" selects the check and "v" refines it: 0 an object with members described by "v", 1 a
      // string, 2 the integer 0 or 1, 3 an integer, 4 one of the values in "v", 5 an array. For 1
      // and 3 a null "v" accepts any value of the type.
      switch (kind) {
        case 0:
          match = value.is_object() && CheckDescription(v, value, memberPath, false);
          break;
        case 1:
          match = value.is_string() && (v.is_null() || value == v);
          break;
        case 2:
          match = value.is_number_integer() && (value == 1 || value == 0);
          break;
        case 3:
          match = value.is_number_integer() && (v.is_null() || value == v);
          break;
        case 4:
          // Uses the library's equality, so 1.0 satisfies a listed 1, while kinds 2 and 3 insist
          // on an integer. Without a list nothing matches.
          match = !v.is_null() && std::any_of(v.begin(), v.end(), [&](const SortedDocument& x) { return x == value; });
          break;
        case 5:
          // MatchArray reports its own failures, so match is set to keep the code below from
          // adding a second message for the array.
          if (!MatchArray(v, value, memberPath, quiet)) ok = false;
          match = true;
          break;
        default:
          break;
      }
      if (!match) {
        ok = false;
        // An object gets no type error of its own here; under kind 0 the nested call reports on
        // its members.
        if (!quiet && !value.is_object()) AddTypeError(nodeDescription, memberPath);
      }
    } catch (const std::exception&) {
      if (!quiet) AddTypeError(nodeDescription, memberPath);
      ok = false;
    }
  }
  return ok;
}

// Each description takes the first remaining element that fits, with no going back, so a narrow
// description has to precede a broad one. For elements x and y, "x" followed by any string takes
// both; in the reverse order any string takes x and "x" is left with y. Surplus elements do not
// fail.
bool JsonSettingsManager::MatchArray(const SortedDocument& elementDescriptions,
                                     const SortedDocument& value, const std::string& memberPath, bool quiet) {
  bool ok = true;
  SortedDocument working = value;
  size_t index = 0;
  for (const SortedDocument& d : elementDescriptions) {
    // The index counts descriptions, not document elements: [1] in a message means the second
    // description found no element.
    const std::string itemPath = ItemPath(memberPath, index++);
    const SortedDocument& members = Member(d, "v");
    bool matched = false;
    size_t position = 0;
    for (auto it = working.begin(); it != working.end(); ++it, ++position) {
      if (CheckDescription(members, *it, itemPath, true)) {
        matched = true;
        break;
      }
    }
    // One document element satisfies at most one description.
    if (matched) {
      working.erase(position);
      continue;
    }
    // An optional description may stay unmatched, but only the integer 1 marks it so; true or 1.0
    // does not.
    if (IsIntegerOne(Member(d, "optional"))) continue;
    ok = false;
    if (quiet) continue;
    // The trials ran with quiet set and no single element can be blamed, so the message lists what
    // each member of the description expects.
    if (Member(d, "t") == 0) {
      for (const auto& member : members.items()) AddTypeError(member.value(), itemPath + "." + member.key());
    } else {
      AddTypeError(d, itemPath);
    }
  }
  return ok;
}

void JsonSettingsManager::AddTypeError(const SortedDocument& description, const std::string& path) {
  int kind = Member(description, "t").get<int>();
  const SortedDocument& v = Member(description, "v");
  switch (kind) {
    case 0:
      errors.push_back(Formatted("Error. \"%1%\" - should be object", path));
      break;
    case 1:
      // dump keeps the JSON quotes, so an expected string appears quoted in the message.
      errors.push_back(v.is_null() ? Formatted("Error. \"%1%\" - should be string", path)
                                   : Formatted("Error. \"%1%\" - should be string = %2%", path, v.dump()));
      break;
    case 2:
      errors.push_back(Formatted("Error. \"%1%\" - should be 1 or 0", path));
      break;
    case 3:
      errors.push_back(v.is_null() ? Formatted("Error. \"%1%\" - should be integer", path)
                                   : Formatted("Error. \"%1%\" - should be integer = %2%", path, v.dump()));
      break;
    case 4:
      if (v.is_array()) {
        std::string list;
        for (const SortedDocument& x : v) {
          std::string text;
          if (x.is_string())
            text = x.get<std::string>();
          else if (x.is_number())
            text = std::to_string(TruncatedInt(x));
          list += "\"" + text + "\" ,";
        }
        // Takes off the last space and comma: the values 1 and a give "1" ,"a". The size test
        // keeps an empty list from underflowing.
        list.erase(list.size() >= 2 ? list.size() - 2 : 0);
        errors.push_back(Formatted("Error. \"%1%\" - should be one of [%2%]", path, list));
      } else {
        errors.push_back(path);
      }
      break;
    default:
      errors.push_back(path);
      break;
  }
}

// The opposite walk to CheckDescription: it follows the document and looks for members the
// description lacks. The unknown flag tells the array branch whether a description fits an
// element; Validate passes null because it needs only the warnings.
void JsonSettingsManager::ReportUnknown(const SortedDocument& description, const SortedDocument& node,
                                        const std::string& path, bool* unknown) {
  try {
    if (node.is_array()) {
      // A copy, since a description that has found its element is removed and cannot serve another
      // one.
      SortedDocument pool = description;
      for (size_t i = 0; i < node.size(); ++i) {
        const SortedDocument& element = node[i];
        const std::string itemPath = path.empty() ? std::to_string(i) : ItemPath(path, i);
        bool matched = false;
        size_t position = 0;
        for (auto it = pool.begin(); it != pool.end(); ++it, ++position) {
          bool local = false;
          ReportUnknown(Member(*it, "v"), element, itemPath, &local);
          if (!local) {
            matched = true;
            break;
          }
        }
        // Once the descriptions are used up, further elements bring no warning of their own.
        if (matched)
          pool.erase(position);
        else if (!pool.empty())
          errors.push_back(Formatted(kUnknown, element.is_object() ? "node" : "value", itemPath));
      }
      return;
    }
    for (const auto& item : node.items()) {
      const std::string& name = item.key();
      const SortedDocument& value = item.value();
      // Iterating over a scalar yields one item with an empty key. Its value is then compared with
      // the expected one, which can set the flag but adds no warning.
      if (name.empty()) {
        if (unknown && !*unknown) *unknown = node != description;
        continue;
      }
      const std::string memberPath = ChildPath(path, name);
      if (description.is_object() && description.contains(name)) {
        ReportUnknown(Member(description.at(name), "v"), value, memberPath, unknown);
      } else {
        if (unknown) *unknown = true;
        errors.push_back(Formatted(kUnknown, value.is_object() ? "node" : "value", memberPath));
      }
    }
  } catch (const std::exception&) {
    // A malformed description only cuts this subtree's warnings short.
  }
}

// A rule applies when all its conditions hold, and then all of "shouldBe" must hold too. With
// conditions {"a.b":1} and shouldBe {"c":0}, the document {"a":{"b":1},"c":2} fails, while one
// where a.b is 2 passes untested.
bool JsonSettingsManager::CheckRules(const SortedDocument& rules, const SortedDocument& document) {
  bool failed = false;
  for (size_t i = 0; i < rules.size(); ++i) {
    try {
      const SortedDocument& rule = rules.at(i);
      const SortedDocument& conditions = Member(rule, "conditions");
      const SortedDocument& shouldBe = Member(rule, "shouldBe");
      if (conditions.empty() || shouldBe.empty()) continue;
      bool applies = true;
      for (const auto& condition : conditions.items()) {
        if (!ValueAtPathEquals(document, condition.key(), condition.value())) {
          applies = false;
          break;
        }
      }
      if (!applies) continue;
      for (const auto& expectation : shouldBe.items()) {
        if (!ValueAtPathEquals(document, expectation.key(), expectation.value())) {
          // The whole rule is printed, so its first unmet expectation is enough and the loop stops
          // there; later rules are still checked.
          errors.push_back(Formatted("Rule processing failed:\n %1%", rule.dump(4)));
          failed = true;
          break;
        }
      }
    } catch (const std::exception&) {
      // A rule that cannot be evaluated is skipped.
    }
  }
  return !failed;
}

// An absent member counts as null at any depth, so an expected null means absent or null. A path
// that leads through a scalar or an array raises instead, and CheckRules then skips the rule.
bool JsonSettingsManager::ValueAtPathEquals(const SortedDocument& document, const std::string& path,
                                            const SortedDocument& expected) {
  const SortedDocument* node = &document;
  static const SortedDocument null;
  for (const std::string& name : SplitPath(path)) {
    if (node->is_null()) {
      node = &null;
    } else if (node->is_object()) {
      auto it = node->find(name);
      node = it == node->end() ? &null : &*it;
    } else {
      (void)node->at(name);  // an array or a scalar: the library's type error
    }
  }
  return *node == expected;
}

// "a.b" gives a and b, and an empty path gives one empty name. A member whose own name contains a
// dot cannot be reached this way.
std::vector<std::string> JsonSettingsManager::SplitPath(const std::string& path) {
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    names.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return names;
    start = dot + 1;
  }
}

bool JsonSettingsManager::ValidateFiles(const std::wstring& settingsPath, const std::wstring& validatorPath) {
  errors.clear();
  const std::string settingsText = fs::path(settingsPath).string();
  const std::string validatorText = fs::path(validatorPath).string();
  // Both paths are tested before either file is read, so two missing files are both named. Nothing
  // returns here; the failed read below ends the call.
  for (const std::wstring* p : {&settingsPath, &validatorPath}) {
    std::error_code ec;
    fs::file_status status = fs::status(*p, ec);
    if (ec || !fs::exists(status)) errors.push_back(Formatted(kNotExist, fs::path(*p).string()));
  }
  // A file too long to be a document counts as one that does not open.
  auto read = [this](const std::wstring& path, std::string* text) {
    try {
      return BoundedJson::ReadFile(path, text);
    } catch (const std::exception& e) {
      errors.push_back(e.what());
      return false;
    }
  };
  std::string settingsBytes, validatorBytes;
  if (!read(settingsPath, &settingsBytes)) {
    errors.push_back(Formatted(kNotOpened, settingsText));
    return false;
  }
  SortedDocument settings;
  try {
    settings = BoundedJson::Parse<SortedDocument>(settingsBytes);
  } catch (const nlohmann::json::exception&) {
    errors.push_back(Formatted(kNotJson, settingsText));
    errors.push_back(Formatted(kNotOpened, settingsText));
    return false;
  }
  if (!read(validatorPath, &validatorBytes)) {
    errors.push_back(Formatted(kNotOpened, validatorText));
    errors.push_back(Formatted(kNotOpened, settingsText));
    return false;
  }
  // The validator is parsed before Validate is entered. The catch also covers a validator whose
  // top level is not an object, since Member raises a type error for it.
  try {
    return Validate(settings, BoundedJson::Parse<SortedDocument>(validatorBytes));
  } catch (const nlohmann::json::exception&) {
    errors.push_back(kValidatorNotJson);
    return false;
  }
}
