// Signs a settings document at build time: both levels, with the public halves of the
// immutable-part key and the document key pair, given as one-line Base64 DER.
//   sign-document --immutable-key <base64> --document-key <base64> < in.json > out.json
// Member order is kept; each "signature" becomes the last member of its object.
#include "JsonSettingsManager.h"
#include "RsaStrings.h"

#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  std::string immutableKey, documentKey;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--immutable-key")
      immutableKey = argv[i + 1];
    else if (name == "--document-key")
      documentKey = argv[i + 1];
  }
  if (immutableKey.empty() || documentKey.empty()) {
    std::cerr << "usage: sign-document --immutable-key <base64> --document-key <base64> < in.json > out.json\n";
    return 2;
  }
  try {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    JsonSettingsManager::OrderedDocument document = JsonSettingsManager::OrderedDocument::parse(text);
    JsonSettingsManager manager;
    if (!manager.SignSettings(document, Base64Decode(immutableKey), Base64Decode(documentKey))) {
      for (const std::string& error : manager.Errors()) std::cerr << "sign-document: " << error << "\n";
      return 1;
    }
    std::cout << document.dump(2, ' ', false) << "\n";
    return std::cout.good() ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "sign-document: " << e.what() << "\n";
    return 1;
  }
}
