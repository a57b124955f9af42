// The updater: asks the update service for a newer installer, keeps its answer, and hands the
// answer to the next process of a self-update through the signed "updates-info.json".
#pragma once

#include "Downloader.h"
#include "HttpClient.h"
#include "IUpdater.h"

#include <nlohmann/json.hpp>
#include <winsim/base.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

class CommandLineArgs;

namespace VeldInstaller {

// Where the updater takes what it sends and how it connects; the process's updater reads the
// run's options, settings and download parameters.
struct UpdaterSources {
  std::function<std::shared_ptr<http::Settings>()> httpSettings;
  std::function<std::wstring()> configId;
  std::function<std::wstring(const std::wstring& name)> downloadParameter;
  // The update request; the process's updater sends Request_CheckForUpdates.
  std::function<nlohmann::json(const std::string& configId, const std::string& link, const std::string& params,
                               const std::shared_ptr<http::Settings>& settings)>
      request;

  static UpdaterSources Process();
};

class UpdaterImpl : public IUpdater {
 public:
  explicit UpdaterImpl(UpdaterSources sources);
  ~UpdaterImpl();
  UpdaterImpl(const UpdaterImpl&) = delete;
  UpdaterImpl& operator=(const UpdaterImpl&) = delete;

  bool IsNewVersionAvailable(bool useCachedAnswer) override;
  void BeginUpdateInstaller(const std::wstring& arguments) override;
  bool EndUpdateInstaller() override;
  void CancelUpdate() override;
  InstallerExitCode BeginUpdateInstallerForQuietMode() override;
  InstallerExitCode EndUpdateInstallerForQuietMode() override;

  // Reads the answer's "publishers" and trusts none of them (the signers are fixed); never throws.
  void AddPublishers(nlohmann::json& answer);

  // What the check learnt, for the steps that follow it.
  const std::wstring& DownloadLink() const { return m_DownloadLink; }
  const std::wstring& NewVersion() const { return m_NewVersion; }
  const nlohmann::json& Response() const { return m_Response; }

  bool GetUpdates();
  void ParseResponse();
  bool CheckRespVer();
  bool LoadResponseFromFile();
  void SaveResponseToFile();

 private:
  // The slot is read by CancelUpdate on another thread while the work replaces it.
  std::shared_ptr<Downloader> CurrentDownloader();
  void SetCurrentDownloader(std::shared_ptr<Downloader> downloader);

  UpdaterSources sources;
  bool newVersionFound = false;

  std::wstring m_DownloadLink;
  std::shared_ptr<Downloader> m_Downloader;
  std::wstring m_NewInstallerPath;
  std::wstring m_NewVersion = L"0.0.0.0";
  nlohmann::json m_Response;
  std::mutex m_DownloaderLock;
  // The checked new installer of the silent road, held unchangeable until it is started.
  HANDLE m_NewInstallerHold = nullptr;
};

// What the temporary copy hands on to the new installer: " /update=finish /second-instance"
// and the switches of its own command line that say what the user asked for.
std::wstring HandOverSwitches(const CommandLineArgs& args);
// After an update the temporary copy did not make: what the user asked the chain for (modify,
// remove, modules, an application update) goes on in the installed installer, which removes the
// chain's temporary folders when it ends; with nothing to go on, the installed installer removes
// them once this process has ended. True when the installed installer took the request.
bool ContinueAfterRefusedUpdate(const CommandLineArgs& args);
// A command line without its program name; the rest keeps its leading blank.
std::wstring ArgumentsAfterProgram(const std::wstring& commandLine, const std::wstring& program = L"");

// <download folder>\updates-info.json
std::wstring GetUpdatesInfoPath();

}  // namespace VeldInstaller
