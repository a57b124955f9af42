// What the engine keeps of installed products, in the machine's registry (HKLM, 64-bit view), for a
// per-machine product; a per-user one is published under HKCU\Software\Microsoft\Installer and the
// user's SID instead of S-1-5-18, with its Programs and Features entry under HKCU:
//   SOFTWARE\Classes\Installer\Products\<packed code>          name, package code, version
//   SOFTWARE\Classes\Installer\Products\<packed code>\SourceList   PackageName, LastUsedSource, Net\1..
//   SOFTWARE\Classes\Installer\Features\<packed code>          feature -> parent
//   SOFTWARE\Classes\Installer\UpgradeCodes\<packed upgrade>   <packed code> -> ""
//   ...\Installer\UserData\S-1-5-18\Products\<packed code>\InstallProperties, \Features, \Layout
//   ...\Installer\UserData\S-1-5-18\Components\<packed component> <packed code> -> key path
// and the Programs and Features entry under ...\CurrentVersion\Uninstall\{code}, in the view of
// the package's bitness.
#pragma once

#include "winsim/msi.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace winsim::msi {

struct InstalledFile {
  std::wstring component, path;
};
struct InstalledValue {
  int root = 2;        // 0 HKCR, 1 HKCU, 2 HKLM, 3 HKU
  bool is64 = false;   // the view it was written in
  std::wstring component, path, name;
};

struct ProductRecord {
  std::wstring productCode, upgradeCode, packageCode;
  std::wstring name, version, publisher, language;
  std::wstring installLocation, installSource, installDate, localPackage, packageName;
  bool is64 = false;
  uint64_t bytes = 0;
  std::vector<std::pair<std::wstring, std::wstring>> featureParents;  // in package order
  std::map<std::wstring, INSTALLSTATE> features;
  std::map<std::wstring, std::wstring> componentIds;  // component key -> component GUID
  std::vector<InstalledFile> files;
  std::vector<InstalledValue> registry;
  std::vector<std::wstring> folders;  // created by the installation, deepest last
  std::map<std::wstring, std::wstring> directories;  // directory properties of the installation
  bool noModify = false, noRemove = false;
  bool perMachine = true;             // ALLUSERS: published for every user, else for this user only
  std::vector<std::wstring> sources;  // the source list: folders it was installed from, each ending in '\'
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with hex digits.
bool IsGuid(const std::wstring& text);
// The registry form of a GUID: the hex digits of each group reversed (the last two groups byte-wise).
std::wstring PackGuid(const std::wstring& guid);
std::wstring UnpackGuid(const std::wstring& packed);

std::optional<ProductRecord> LoadProduct(const std::wstring& productCode);
// Writes the registration of a product, replacing what was there.
void SaveProduct(const ProductRecord& product);
void DeleteProduct(const std::wstring& productCode);

// Codes of the registered products in the order the registry keeps them.
std::vector<std::wstring> ProductCodes();
std::vector<std::wstring> RelatedProductCodes(const std::wstring& upgradeCode);
// Other products that keep a component of this GUID.
bool ComponentUsedByOthers(const std::wstring& componentId, const std::wstring& productCode);

// A property of a product as MsiGetProductInfoW names it; nullopt for a property it has no value of.
std::optional<std::wstring> ProductProperty(const ProductRecord& product, const std::wstring& property);
bool IsKnownProductProperty(const std::wstring& property);

// "1.2.3.4" -> parts (missing ones 0); false when it is not a version.
bool ParseVersion(const std::wstring& text, std::vector<unsigned>* parts);
int CompareVersions(const std::wstring& a, const std::wstring& b);
DWORD VersionDword(const std::wstring& version);

}  // namespace winsim::msi
