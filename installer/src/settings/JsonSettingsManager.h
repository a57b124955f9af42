// Canonical text, digest and "signature" of the JSON documents the installer trusts, and the
// validator of the settings document.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

class JsonSettingsManager {
 public:
  // Verifying and validating take the sorted document; writers sign the order-preserving one.
  using SortedDocument = nlohmann::json;
  using OrderedDocument = nlohmann::ordered_json;

  JsonSettingsManager() = default;
  virtual ~JsonSettingsManager() = default;

  // The validator: true when the document passes "description" and "rules". Clear errors first.
  virtual bool Validate(const SortedDocument& document, const SortedDocument& validator);
  virtual bool ValidateFiles(const std::wstring& settingsPath, const std::wstring& validatorPath);

  // Signs "applicationSettings"."immutable" with immutableKeyDer and the whole document with
  // documentKeyDer (public keys). False when a signature could not be made; the reason is in errors.
  virtual bool SignSettings(OrderedDocument& document, const std::string& immutableKeyDer,
                            const std::string& documentKeyDer);
  virtual bool SignSettings(SortedDocument& document, const std::string& immutableKeyDer,
                            const std::string& documentKeyDer);
  // Both levels; the inner one only when "immutable" carries a "signature". Private keys.
  virtual bool VerifySettings(const SortedDocument& document, const std::string& immutableKeyDer,
                              const std::string& documentKeyDer);
  // Sets the top-level "signature". False, with the reason in errors, when the encryption failed:
  // the document is then left without a "signature", so a writer must not save it as signed.
  virtual bool Sign(OrderedDocument& document, const std::string& publicKeyDer);
  virtual bool Sign(SortedDocument& document, const std::string& publicKeyDer);
  virtual bool VerifySignature(const SortedDocument& document, const std::string& privateKeyDer);

  static std::string CanonicalText(const SortedDocument& object);
  static std::string CanonicalText(const OrderedDocument& object);
  static std::string ScalarText(const SortedDocument& value);
  static std::string ScalarText(const OrderedDocument& value);
  // SHA-512 of the canonical text, 128 upper-case hexadecimal characters.
  static std::string ComputeDigest(const SortedDocument& document);
  static std::string ComputeDigest(const OrderedDocument& document);

  // Errors and validator warnings of the operations, in the order they happened.
  const std::vector<std::string>& Errors() const { return errors; }

 protected:
  // Validator walks; see Validate.
  bool CheckDescription(const SortedDocument& description, const SortedDocument& node, const std::string& path,
                        bool quiet);
  void ReportUnknown(const SortedDocument& description, const SortedDocument& node, const std::string& path,
                     bool* unknown);
  bool CheckRules(const SortedDocument& rules, const SortedDocument& document);
  void AddTypeError(const SortedDocument& description, const std::string& path);
  static bool ValueAtPathEquals(const SortedDocument& document, const std::string& path,
                                const SortedDocument& expected);
  static std::vector<std::string> SplitPath(const std::string& path);

  std::vector<std::string> errors;

 private:
  bool MatchArray(const SortedDocument& elementDescriptions, const SortedDocument& value,
                  const std::string& memberPath, bool quiet);
  template <class Document>
  bool SignAny(Document& document, const std::string& publicKeyDer);
  template <class Document>
  bool SignSettingsAny(Document& document, const std::string& immutableKeyDer, const std::string& documentKeyDer);
};
