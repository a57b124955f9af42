// Module URLs and web links, built from the download parameters of the build and of the first
// installation.
#pragma once

#include "DownloadArguments.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace VeldInstaller {

// The store of download parameters, as far as the addresses read it.
class IWebDownloaderData {
 public:
  virtual ~IWebDownloaderData() = default;
  virtual std::recursive_mutex& Mutex() = 0;
  // The origin set's value of a key (keys compare without case); present even when empty.
  virtual std::optional<std::wstring> OriginParam(const std::wstring& key) = 0;
  // Origin set first, then the current one; empty when neither has a non-empty value.
  virtual std::wstring GetValueByParamName(const std::wstring& key) = 0;
  virtual std::wstring GetVersion() = 0;
  virtual void SetVersion(const std::wstring& version) = 0;
  // Read-only views: the sets are written only while the store is built.
  virtual const DownloadArguments& OriginDownloadParams() = 0;
  virtual const DownloadArguments& CurrentDownloadParams() = 0;
  // Stores the origin set signed in the registry when this run has to.
  virtual void SaveOriginDownloaderParams() = 0;
  // Writes both sets and the installation id beside the running installer and shows the file.
  virtual void SaveParamsFileAndOpen() = 0;
};

// What the links take from the rest of the application: the user-interface language and the
// identifiers of the installer's settings.
class IWebLinkContext {
 public:
  virtual ~IWebLinkContext() = default;
  virtual std::wstring GetLanguage() = 0;
  virtual std::wstring GetConfigId() = 0;
  virtual std::wstring GetOrGenerateInstallationID() = 0;
};

// Built-in values of the maker's services, narrow UTF-8.
std::string DefaultRedirectBaseUrl();
std::string ContactEmail();

enum LinkKind : int { Undefined = 0, Join = 1, Thank = 2, Uninstall = 3, EULA = 4, Privacy = 5, Terms = 6, UninstallShowMe = 7 };

class WebDownloader {
 public:
  WebDownloader(std::shared_ptr<IWebDownloaderData> data, std::shared_ptr<IWebLinkContext> context);

  // The process-wide facade over the process's own store; built by the first call. Defined
  // beside the store in the installer, whose resources and settings the store reads.
  static WebDownloader& Instance();

  struct ParamsRecord {
    std::wstring name;
    DownloadArguments params;
  };

  const DownloadArguments& OriginDownloadParams() const { return data_->OriginDownloadParams(); }
  const DownloadArguments& CurrentDownloadParams() const { return data_->CurrentDownloadParams(); }
  std::wstring GetValueByParamName(const std::wstring& key) const { return data_->GetValueByParamName(key); }
  void SaveOriginDownloaderParams() const { data_->SaveOriginDownloaderParams(); }
  void SaveParamsFileAndOpen() const { data_->SaveParamsFileAndOpen(); }
  void SetVersion(const std::wstring& version) const { data_->SetVersion(version); }
  std::wstring GetVersion() const { return data_->GetVersion(); }
  // No build carries such a record: always empty.
  ParamsRecord GetParamsRecord() const { return ParamsRecord(); }

  // Module bit 1, 2, 4 or 8; any other throws std::out_of_range.
  std::string GetModuleUrl(int moduleBit) const;
  std::wstring GetLink(LinkKind kind) const;
  static std::string LinkKindName(LinkKind kind);
  static LinkKind LinkKindFromName(const std::wstring& name);

 private:
  std::shared_ptr<IWebDownloaderData> data_;
  std::shared_ptr<IWebLinkContext> context_;
};

}  // namespace VeldInstaller
