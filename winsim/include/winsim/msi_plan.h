// The installer engine's decisions before it changes anything: what a package holds, which
// features and components a command line selects, where every directory and file goes.
// Plain data, so that tests can read a plan without installing.
#pragma once

#include "winsim/msi.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace winsim::msi {

using PropertyMap = std::map<std::wstring, std::wstring>;  // names are case-sensitive

// Properties of an MsiInstallProductW command line: NAME=value pairs separated by white space;
// a value may hold double-quoted parts, in which "" stands for one quote. ERROR_INVALID_COMMAND_LINE
// for a word without '=', an empty name or an unterminated quote.
UINT ParseCommandLine(const std::wstring& commandLine, PropertyMap* properties);
// A feature list (ADDLOCAL, REMOVE, REINSTALL): comma-separated names, blanks around them dropped.
std::vector<std::wstring> SplitList(const std::wstring& value);

struct PackageFeature {
  std::wstring name, parent, title;
  int level = 1;
  int display = 0;
  int attributes = 0;
};
struct PackageComponent {
  std::wstring name, id, directory, keyPath;
  int attributes = 0;
};
struct PackageDirectory {
  std::wstring name, parent, defaultDir;
};
struct PackageFile {
  std::wstring key, component, fileName;  // fileName as stored: "SHORT|Long name"
  uint64_t size = 0;
  int sequence = 0;
};
struct PackageRegistryValue {
  std::wstring key;
  int root = 0;  // -1 per-user or per-machine by ALLUSERS, 0 HKCR, 1 HKCU, 2 HKLM, 3 HKU
  std::wstring path, name, value, component;
};
struct PackageUpgrade {
  std::wstring upgradeCode, versionMin, versionMax, language, actionProperty;
  int attributes = 0;
};
struct PackageMedia {
  int diskId = 0;
  int lastSequence = 0;
  std::wstring cabinet;  // "#name" for a stream inside the package
};

// The tables of a package that the engine reads.
struct Package {
  std::wstring path;       // Windows path
  std::wstring platform;   // of the summary's template: "Intel", "x64", "Arm64"...
  std::wstring packageCode;  // the summary's revision number: this package's own GUID
  bool is64Bit = false;
  PropertyMap properties;  // the Property table
  std::vector<PackageFeature> features;
  std::vector<std::pair<std::wstring, std::wstring>> featureComponents;  // feature, component
  std::vector<PackageComponent> components;
  std::vector<PackageDirectory> directories;
  std::vector<PackageFile> files;
  std::vector<PackageRegistryValue> registry;
  std::vector<PackageUpgrade> upgrades;
  std::vector<PackageMedia> media;
  std::vector<std::pair<std::wstring, std::wstring>> launchConditions;  // condition, message
};

// ERROR_INSTALL_PACKAGE_OPEN_FAILED for a missing file, ERROR_INSTALL_PACKAGE_INVALID for one that
// is not a readable package.
UINT ReadPackage(const std::wstring& windowsPath, Package* package);

struct PlannedFile {
  std::wstring key, component;
  std::wstring target;  // full Windows path
  uint64_t size = 0;
  int sequence = 0;
};
struct PlannedRegistryValue {
  int root = 2;  // as in the Registry table, with -1 resolved by ALLUSERS: 0 HKCR, 1 HKCU, 2 HKLM, 3 HKU
  std::wstring path, name, value;  // formatted: [PROPERTY] replaced
  std::wstring component;
};

struct InstallPlan {
  PropertyMap properties;  // package, command line, then the resolved directories
  std::map<std::wstring, INSTALLSTATE> features;  // every feature: LOCAL or ABSENT
  std::set<std::wstring> reinstall;                // installed features to lay down again
  std::set<std::wstring> components;               // components to install
  std::map<std::wstring, std::wstring> directories;  // id -> Windows path ending in '\'
  std::vector<PlannedFile> files;                  // in cabinet sequence
  std::vector<PlannedRegistryValue> registry;
  uint64_t totalBytes = 0;
  std::wstring error;  // why planning failed, for the log
};

// Decides an installation of the package with the command line's properties, on this machine.
// installedFeatures are those of an installed copy (REINSTALL applies to them). Fails with
// ERROR_INSTALL_PLATFORM_UNSUPPORTED for a 64-bit package on 32-bit Windows and
// ERROR_INSTALL_FAILURE for a feature list naming an unknown feature or a broken Directory table.
UINT PlanInstall(const Package& package, const PropertyMap& commandLine, const std::set<std::wstring>& installedFeatures,
                 InstallPlan* plan);

// The entries of the package's embedded cabinets: File-table key -> size.
UINT ReadCabinetEntries(const std::wstring& windowsPath, std::map<std::wstring, uint64_t>* entries);

// "SHORT~1|Long Name" -> "Long Name"; "target:source" -> target.
std::wstring LongName(const std::wstring& name);

}  // namespace winsim::msi
