#include "Updater.h"

#include "FileVersion.h"
#include "HttpErrors.h"
#include "InstallableModules.h"
#include "InstallerFolders.h"
#include "InstallerSettingsImpl.h"
#include "JsonSettingsManager.h"
#include "Log.h"
#include "OptionsImpl.h"
#include "RegistryWrapper.h"
#include "Request_CheckForUpdates.h"
#include "RsaStrings.h"
#include "SettingsKeys.h"
#include "TrustedPublishers.h"
#include "Utf8Conversion.h"
#include "WebDownloader.h"

#include <winsim/filesystem.h>
#include <winsim/windows.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace VeldInstaller {

namespace {

const char kInstallerVersion[] = "14.0.355.3101";

std::string Narrow(const std::wstring& text) {
  WideToUtf8Holder holder(text);
  return holder.get() ? std::string(holder.get(), holder.length()) : std::string();
}

std::wstring Wide(const std::string& text) {
  Utf8ToWideHolder holder(text);
  if (!holder.get()) throw std::runtime_error("the text is not UTF-8");
  return std::wstring(holder.get(), holder.length());
}

// One version part: a JSON number, a fraction cut off; one that no version part can hold is an error.
uint32_t VersionPart(nlohmann::json& version, const char* name) {
  nlohmann::json& part = version[name];
  double value = 0;
  if (part.is_number_unsigned()) value = static_cast<double>(part.get<uint64_t>());
  else if (part.is_number_integer()) value = static_cast<double>(part.get<int64_t>());
  else value = part.get<double>();  // raises the library's type error for anything but a number
  value = std::trunc(value);
  if (!(value >= 0) || value > std::numeric_limits<uint32_t>::max())
    throw std::out_of_range(std::string("version part \"") + name + "\" is out of range");
  return static_cast<uint32_t>(value);
}

}  // namespace

UpdaterSources UpdaterSources::Process() {
  UpdaterSources s;
  s.httpSettings = [] { return Options::OptionsImpl::Instance().CreateHttpSettings(); };
  s.configId = [] { return InstallerSettingsImpl::Instance().GetConfigId(); };
  s.downloadParameter = [](const std::wstring& name) { return WebDownloader::Instance().GetValueByParamName(name); };
  s.request = [](const std::string& configId, const std::string& link, const std::string& params,
                 const std::shared_ptr<http::Settings>& settings) {
    return Request_CheckForUpdates(configId, link, params, settings, std::nullopt);
  };
  return s;
}

UpdaterImpl::UpdaterImpl(UpdaterSources s) : sources(std::move(s)) {}

std::wstring GetUpdatesInfoPath() {
  std::wstring folder = GetCommonFilesDir();
  if (folder.empty()) return folder;
  if (folder.back() != L'\\') folder += L'\\';
  return folder + L"updates-info.json";
}

bool UpdaterImpl::IsNewVersionAvailable(bool useCachedAnswer) {
  try {
    LOG_RECORD(Log::Level::Debug, L"inst") << "IsNewVersionAvailable begin";
  } catch (...) {
  }
  if (newVersionFound) return true;

  int noUpdate = 0;
  RegistryWrapper::LoadInt(HKEY_LOCAL_MACHINE, GetInstallationRegistryKey().c_str(), L"NoUpdate", noUpdate);
  if (noUpdate != 0) {
    try {
      LOG_RECORD(Log::Level::Warning, L"inst") << "Installer Update disabled!";
    } catch (...) {
    }
    return false;
  }

  bool haveAnswer = false;
  if (useCachedAnswer) {
    haveAnswer = LoadResponseFromFile();
    // The hand-over is read once, whether it loaded or not.
    std::error_code ec;
    winsim::filesystem::remove(winsim::filesystem::path(GetUpdatesInfoPath()), ec);
  }
  if (!haveAnswer) haveAnswer = GetUpdates();

  if (haveAnswer) {
    ParseResponse();
    newVersionFound = CheckRespVer();
    if (newVersionFound) {
      try {
        LOG_RECORD(Log::Level::Debug, L"inst") << L"IsNewVersionAvailable from url " << m_DownloadLink;
      } catch (...) {
      }
      std::string failure;
      try {
        auto client = http::CreateClient(sources.httpSettings());
        client->CheckConnection(Narrow(m_DownloadLink));
      } catch (const http::rest_error& e) {
        failure = ". Error: " + std::to_string(e.Code()) + " " + e.what();
      } catch (const std::exception& e) {
        failure = std::string(". Error: ") + e.what();
      } catch (...) {
        failure = ". Unknow error!";
      }
      if (!failure.empty()) {
        newVersionFound = false;
        try {
          LOG_RECORD(Log::Level::Error, L"inst") << "IsNewVersionAvailable failed. Failed to detect connection to \""
                                                 << Narrow(m_DownloadLink) << "\"" << failure;
        } catch (...) {
        }
      }
    }
  }

  try {
    LOG_RECORD(Log::Level::Info, L"inst") << "IsNewVersionAvailable " << (newVersionFound ? "Yes" : "No");
    LOG_RECORD(Log::Level::Debug, L"inst") << "IsNewVersionAvailable end";
  } catch (...) {
  }
  return newVersionFound;
}

void UpdaterImpl::AddPublishers(nlohmann::json& answer) {
  try {
    const nlohmann::json publishers = answer["publishers"];
    if (!publishers.is_array()) return;
    const std::string key = Base64Decode(Keys::kUpdaterPrivateKey);
    if (key.empty()) throw std::runtime_error("the updater key does not decode");
    for (const auto& element : publishers) {
      try {
        const std::string cipher = Base64Decode(element.get<std::string>());
        if (cipher.empty()) throw std::runtime_error("an empty publisher entry");
        const std::wstring subject = Wide(RsaDecryptString(cipher, key));
        if (subject.empty()) throw std::runtime_error("an empty publisher subject");
        TrustedPublishers().Append(subject);
      } catch (const std::exception& e) {
        try {
          LOG_RECORD(Log::Level::Error, L"inst") << "AddPublishers. " << e.what();
        } catch (...) {
        }
      } catch (...) {
      }
    }
  } catch (const std::exception& e) {
    try {
      LOG_RECORD(Log::Level::Error, L"inst") << "AddPublishers. " << e.what();
    } catch (...) {
    }
  } catch (...) {
  }
}

bool UpdaterImpl::GetUpdates() {
  try {
    std::wstring link = sources.downloadParameter(L"download_link");
    if (link.empty()) link = Wide(DefaultDownloadBaseUrl());
    const std::wstring params = sources.downloadParameter(L"params");
    const std::shared_ptr<http::Settings> settings = sources.httpSettings();
    const std::wstring configId = sources.configId();
    nlohmann::json answer = sources.request(Narrow(configId), Narrow(link), Narrow(params), settings);
    m_Response = std::move(answer);
    responseAuthentic = settings && settings->VerifyPeer();
    return true;
  } catch (const http::connection_error& e) {
    try {
      LOG_RECORD(Log::Level::Error, L"inst") << "Request_CheckForUpdates failed. Error " << e.Code() << " " << e.what();
    } catch (...) {
    }
  } catch (const http::server_error& e) {
    try {
      LOG_RECORD(Log::Level::Error, L"inst") << "Request_CheckForUpdates failed. Error " << e.Code() << " " << e.what();
    } catch (...) {
    }
  } catch (const std::exception& e) {
    try {
      LOG_RECORD(Log::Level::Error, L"inst") << "Request_CheckForUpdates failed. " << e.what();
    } catch (...) {
    }
  } catch (...) {
    try {
      LOG_RECORD(Log::Level::Error, L"inst") << "Request_CheckForUpdates failed. Unknow error!";
    } catch (...) {
    }
  }
  return false;
}

void UpdaterImpl::ParseResponse() {
  if (responseAuthentic) {
    AddPublishers(m_Response);
  } else {
    try {
      LOG_RECORD(Log::Level::Warning, L"inst") << "Publishers of an answer that was not checked are not trusted";
    } catch (...) {
    }
  }
  try {
    const std::string link = m_Response["downloadLink"].get<std::string>();
    if (!link.empty() && link != "fake") m_DownloadLink = Wide(link);
  } catch (const std::exception& e) {
    try {
      LOG_RECORD(Log::Level::Error, L"inst") << e.what();
    } catch (...) {
    }
  }
}

bool UpdaterImpl::CheckRespVer() {
  if (!m_Response.is_object()) return false;
  try {
    nlohmann::json& version = m_Response["version"];
    const uint32_t major = VersionPart(version, "major");
    const uint32_t minor = VersionPart(version, "minor");
    const uint32_t build = VersionPart(version, "build");
    const uint32_t revision = VersionPart(version, "revision");
    std::wostringstream text;
    text << major << L"." << minor << L"." << build << L"." << revision;
    m_NewVersion = text.str();
    const Config::FileVersion remote(m_NewVersion);
    const Config::FileVersion local(Wide(kInstallerVersion));
    if (remote > local) {
      try {
        LOG_RECORD(Log::Level::Info, L"inst") << L"New version is " << m_NewVersion;
      } catch (...) {
      }
      return true;
    }
    try {
      LOG_RECORD(Log::Level::Warning, L"inst") << "Check for updates failed, version mismatch, local "
                                               << local.ToString() << " remote " << remote.ToString();
    } catch (...) {
    }
  } catch (const std::exception& e) {
    try {
      LOG_RECORD(Log::Level::Error, L"inst") << e.what();
    } catch (...) {
    }
  }
  return false;
}

void UpdaterImpl::SaveResponseToFile() {
  if (m_Response.is_null()) return;
  try {
    JsonSettingsManager manager;
    if (!manager.Sign(m_Response, Base64Decode(Keys::kDocumentPublicKey)))
      throw std::runtime_error(manager.Errors().empty() ? "the answer could not be signed" : manager.Errors().back());
    const std::string text = m_Response.dump(2);
    const std::wstring path = GetUpdatesInfoPath();
    if (text.empty() || path.empty()) return;
    winsim::filesystem::ofstream out(winsim::filesystem::path(path), std::ios::binary | std::ios::trunc);
    if (!out) {
      // The next process then asks the service itself; say why it has to.
      try {
        LOG_RECORD(Log::Level::Warning, L"inst") << L"Cannot write " << path;
      } catch (...) {
      }
      return;
    }
    out << text;
  } catch (const std::exception& e) {
    try {
      LOG_RECORD(Log::Level::Error, L"inst") << e.what();
    } catch (...) {
    }
  } catch (...) {
  }
}

bool UpdaterImpl::LoadResponseFromFile() {
  try {
    const std::wstring path = GetUpdatesInfoPath();
    if (path.empty() || !winsim::filesystem::exists(winsim::filesystem::path(path))) return false;
    winsim::filesystem::ifstream in(winsim::filesystem::path(path), std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json document = nlohmann::json::parse(text.str());
    JsonSettingsManager manager;
    if (!manager.VerifySignature(document, Base64Decode(Keys::kDocumentPrivateKey))) return false;
    m_Response = std::move(document);
    // Anyone who can write the data folder can sign such a file: it never names whom to trust.
    responseAuthentic = false;
    return true;
  } catch (const std::exception& e) {
    try {
      LOG_RECORD(Log::Level::Error, L"inst") << e.what();
    } catch (...) {
    }
  }
  return false;
}

// The self-update itself is not part of this build yet: it reports that it cannot run.
void UpdaterImpl::BeginUpdateInstaller(const std::wstring&) {
  SaveResponseToFile();
  throw UpdateError(L"Installer self-update is not available", L"Installer self-update is not available");
}

bool UpdaterImpl::EndUpdateInstaller() { return false; }

void UpdaterImpl::CancelUpdate() {}

InstallerExitCode UpdaterImpl::BeginUpdateInstallerForQuietMode() { return UpdateInstallerFail; }

InstallerExitCode UpdaterImpl::EndUpdateInstallerForQuietMode() { return UpdateInstallerFail; }

}  // namespace VeldInstaller
