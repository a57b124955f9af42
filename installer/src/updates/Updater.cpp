/*
 * Finds a newer installer and puts it in place of the running one. IsNewVersionAvailable comes
 * first, since it fills the answer, link and version that the later steps read. In the window path
 * BeginUpdateInstaller signs the answer into a file and starts a temporary copy of this program,
 * whose EndUpdateInstaller reads that file, then downloads, checks and starts the new installer.
 * The quiet pair does the work in one process and keeps the checked file open between its two
 * calls. The window path reports refusals as UpdateError, the quiet one as exit codes.
 */
#include "Updater.h"

#include "BoundedJson.h"
#include "FSUtilBase.h"
#include "FileVersion.h"
#include "HttpErrors.h"
#include "InstallableModules.h"
#include "InstallerCopyServices.h"
#include "InstallerFolders.h"
#include "InstallerSettingsImpl.h"
#include "JsonSettingsManager.h"
#include "Log.h"
#include "OptionsImpl.h"
#include "RegistryWrapper.h"
#include "Request_CheckForUpdates.h"
#include "RsaStrings.h"
#include "RunningImage.h"
#include "SettingsKeys.h"
#include "Utf8Conversion.h"
#include "WebDownloader.h"
#include "CheckSignature.h"
#include "CommandLineArgs.h"
#include "ErrorCodeToText.h"
#include "GetTextLocalizer.h"
#include "GuidUtil.h"
#include "InstallerResources.h"
#include "ProcUtil.h"
#include "ScopeGuard.h"
#include "StatImpl.h"

#include <boost/format.hpp>

#include <winsim/filesystem.h>
#include <winsim/windows.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cwctype>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

// A record under the operation's own name; a failure to write it costs only the record.
#define LOG_SAFELY(level, text)                 \
  do {                                          \
    try {                                       \
      LOG_RECORD(level, L"inst") << (text);     \
    } catch (...) {                             \
    }                                           \
  } while (0)

namespace VeldInstaller {

namespace {

std::string Narrow(const std::wstring& text) {
  WideToUtf8Holder holder(text);
  return holder.get() ? std::string(holder.get(), holder.length()) : std::string();
}

// Throws when the holder has no buffer, so a caller needs a handler; LOG_SAFELY evaluates its text
// inside its own try and covers this.
std::wstring Wide(const std::string& text) {
  Utf8ToWideHolder holder(text);
  if (!holder.get()) throw std::runtime_error("the text is not UTF-8");
  return std::wstring(holder.get(), holder.length());
}

// One version part: a JSON number, a fraction cut off; one that no version part can hold is an error.
uint32_t VersionPart(nlohmann::json& version, const char* name) {
  // On a mutable object operator[] adds a missing member as null, so an absent part raises the
  // type error below instead of counting as 0.
  nlohmann::json& part = version[name];
  double value = 0;
  // Unsigned is asked first because is_number_integer() is true for unsigned numbers too, and one
  // above the int64_t range must not be read through int64_t.
  if (part.is_number_unsigned()) value = static_cast<double>(part.get<uint64_t>());
  else if (part.is_number_integer()) value = static_cast<double>(part.get<int64_t>());
  else value = part.get<double>();  // raises the library's type error for anything but a number
  value = std::trunc(value);
  // The negated >= also catches NaN. After the cut 14.9 is 14, -0.5 passes as 0 and 4294967295.5
  // still fits, while 4294967296 is refused.
  if (!(value >= 0) || value > std::numeric_limits<uint32_t>::max())
    throw std::out_of_range(std::string("version part \"") + name + "\" is out of range");
  return static_cast<uint32_t>(value);
}

bool StartsWithHttps(const std::string& link) {
  static const char kScheme[] = "https://";
  if (link.size() <= sizeof kScheme - 1) return false;
  for (size_t i = 0; i < sizeof kScheme - 1; ++i)
    if (std::tolower(static_cast<unsigned char>(link[i])) != kScheme[i]) return false;
  return true;
}

}  // namespace

// The lambdas reach for their singletons when called, so building the struct touches none of them.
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

// A yes is remembered and returned at once on later calls; a no is not, so the next call asks
// again. An answer from the file or the service must pass the version check and then a connection
// test of its link.
bool UpdaterImpl::IsNewVersionAvailable(bool useCachedAnswer) {
  try {
    LOG_RECORD(Log::Level::Debug, L"inst") << "IsNewVersionAvailable begin";
  } catch (...) {
  }
  if (newVersionFound) return true;

  // Starts at 0, so a value that LoadInt does not set leaves updates on. The stop comes before the
  // hand-over file is touched and before a request goes out.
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
    // Parsing goes before the version check, so the link is in place when the connection test
    // below uses it.
    ParseResponse();
    newVersionFound = CheckRespVer();
    if (newVersionFound) {
      try {
        LOG_RECORD(Log::Level::Debug, L"inst") << L"IsNewVersionAvailable from url " << m_DownloadLink;
      } catch (...) {
      }
      // Empty means that the link could be reached. Whatever is thrown fills it and turns the yes
      // back into a no, so an unreachable download is not offered.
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
  // The signers whose installers run are the built-in ones only. The entries are encrypted for
  // a key that every copy of the installer carries, so they prove nothing about who sent them,
  // and whoever could answer for the service would otherwise choose whose code runs elevated.
  try {
    const nlohmann::json publishers = answer["publishers"];
    if (!publishers.is_array() || publishers.empty()) return;
    LOG_RECORD(Log::Level::Warning, L"inst") << "AddPublishers. The answer names " << publishers.size()
                                             << " publishers; only the built-in signers are trusted";
  } catch (const std::exception& e) {
    try {
      LOG_RECORD(Log::Level::Error, L"inst") << "AddPublishers. " << e.what();
    } catch (...) {
    }
  } catch (...) {
  }
}

// Replaces m_Response only once the whole request has succeeded. On failure the old answer stays,
// the cause is logged and false comes back; nothing is thrown to the caller.
bool UpdaterImpl::GetUpdates() {
  try {
    std::wstring link = sources.downloadParameter(L"download_link");
    if (link.empty()) link = Wide(DefaultDownloadBaseUrl());
    const std::wstring params = sources.downloadParameter(L"params");
    const std::shared_ptr<http::Settings> settings = sources.httpSettings();
    const std::wstring configId = sources.configId();
    nlohmann::json answer = sources.request(Narrow(configId), Narrow(link), Narrow(params), settings);
    m_Response = std::move(answer);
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

// An absent, empty, refused or "fake" link leaves m_DownloadLink as it was, and no error reaches
// the caller; both download methods therefore test the link for empty before they use it.
void UpdaterImpl::ParseResponse() {
  AddPublishers(m_Response);
  try {
    // The service's answer without an offer has no link: that is no error, only no link.
    const nlohmann::json& member = m_Response["downloadLink"];
    if (member.is_null()) return;
    const std::string link = member.get<std::string>();
    // The link names what runs elevated next: only a checked web transfer may bring it.
    if (!link.empty() && link != "fake" && !StartsWithHttps(link))
      throw std::runtime_error("The download link \"" + link + "\" is not an https address");
    if (!link.empty() && link != "fake") m_DownloadLink = Wide(link);
  } catch (const std::exception& e) {
    try {
      LOG_RECORD(Log::Level::Error, L"inst") << e.what();
    } catch (...) {
    }
  }
}

// True only for a version greater than this installer's. An equal or older one and a malformed
// part both give false with a record in the log.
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
    const Config::FileVersion local(GetInstallerVersion());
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

// Leaves the answer for the next process, which picks it up with LoadResponseFromFile. A failed
// signature or write does not stop the update, because the reader falls back to asking the
// service.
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

// A missing, unreadable or malformed file and a failed signature all give false. m_Response
// changes only after the signature holds, so GetUpdates can follow without a half-read answer left
// behind.
bool UpdaterImpl::LoadResponseFromFile() {
  try {
    const std::wstring path = GetUpdatesInfoPath();
    if (path.empty() || !winsim::filesystem::exists(winsim::filesystem::path(path))) return false;
    // The hand-over lies in the shared data folder: bounded like every document from outside.
    std::string text;
    if (!BoundedJson::ReadFile(path, &text)) return false;
    nlohmann::json document = BoundedJson::Parse<nlohmann::json>(text);
    JsonSettingsManager manager;
    if (!manager.VerifySignature(document, Base64Decode(Keys::kDocumentPrivateKey))) return false;
    m_Response = std::move(document);
    return true;
  } catch (const std::exception& e) {
    try {
      LOG_RECORD(Log::Level::Error, L"inst") << e.what();
    } catch (...) {
    }
  }
  return false;
}

namespace {

std::wstring Translated(const wchar_t* id) { return __getttext_translate(id); }

// Puts one backslash between the parts whether or not the folder ends in one; an empty folder
// gives the bare name, not a path from the drive's root.
std::wstring JoinPath(std::wstring folder, const std::wstring& name) {
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  return folder + name;
}

// <temp>\TarnPDFDesktop14\<version>\<new GUID>, made by this run. The user can write the
// temporary folder: every level must be a folder and no link (which would lead an elevated
// download or copy elsewhere), and the last one is new. Empty, with the last error, otherwise.
std::wstring MakeUpdateFolder(const std::wstring& version) {
  namespace fs = winsim::filesystem;
  const std::wstring base = GetInstallerTempDir();
  const std::wstring versionFolder = JoinPath(base, version);
  for (const std::wstring& level : {base, versionFolder}) {
    std::error_code ec;
    // An existing folder is no error here. A failure is not examined at once: the next call
    // overwrites ec, and then finds the level missing.
    fs::create_directory(fs::path(level), ec);
    // Looks at the level itself, where status() would follow a link and report the folder behind
    // it.
    const fs::file_status status = fs::symlink_status(fs::path(level), ec);
    if (ec || fs::is_symlink(status) || !fs::is_directory(status)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return std::wstring();
    }
  }
  const std::wstring folder = JoinPath(versionFolder, GuidUtil::GenerateGuid(false));
  // Fails if the name exists, unlike create_directory above, so success proves that this run made
  // the folder.
  if (!CreateDirectoryW(folder.c_str(), nullptr)) return std::wstring();
  return folder;
}

// Shortens a path for messages to at most 69 characters, as the 70 include the closing null; if
// that fails the full path is used.
std::wstring Compacted(const std::wstring& path) {
  wchar_t out[70] = {};
  return PathCompactPathExW(out, path.c_str(), 70, 0) ? std::wstring(out) : path;
}

// Opens a file so that nobody can change, rename or delete it while the handle is held: what
// was checked is what is started.
HANDLE HoldUnchanged(const std::wstring& path) {
  // Sharing reads alone admits other readers and the start of the file as a program, but no writer
  // or deleter. If someone already has it open for writing, the result is INVALID_HANDLE_VALUE,
  // not null.
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// The null it leaves makes a repeated call do nothing, so explicit releases and scope guards can
// work on the same variable.
void Release(HANDLE& held) {
  if (held && held != INVALID_HANDLE_VALUE) CloseHandle(held);
  held = nullptr;
}

// Why a checked new installer is not the one the answer offered, "" when it is: its own version
// must be the offered one and newer than this installer's (an older signed one is a downgrade).
std::wstring VersionRefusal(const std::wstring& path, const std::wstring& offered) {
  const std::wstring version = FileVersionOf(path);
  try {
    if (!version.empty() && Config::FileVersion(version) == Config::FileVersion(offered) &&
        Config::FileVersion(version) > Config::FileVersion(GetInstallerVersion()))
      return std::wstring();
  } catch (...) {
  }
  return L"Installer version " + (version.empty() ? std::wstring(L"(none)") : version) + L" is not the offered " +
         offered + L" or not newer than " + GetInstallerVersion() + L".";
}

// A folder of this run under the temporary folder, with what it holds: a refused or failed
// update leaves nothing behind.
// A file of it that a process just started or ended still holds is let go within moments: the
// removal is tried again for a while, and a folder that stays is logged.
void RemoveUpdateFolder(const std::wstring& folder) {
  std::error_code error;
  // Forty tries with 50 ms between them give about two seconds. The caller must first release its
  // own handle from HoldUnchanged, which does not share deletion and would block each try.
  for (int attempt = 0; attempt < 40; ++attempt) {
    error.clear();
    winsim::filesystem::remove_all(winsim::filesystem::path(folder), error);
    // A removal without error is not enough: a deleted file can linger until the last handle on it
    // closes, so the folder must also be gone.
    if (!error && !winsim::filesystem::exists(winsim::filesystem::path(folder), error)) return;
    Sleep(50);
  }
  LOG_SAFELY(Log::Level::Error, L"Cannot remove the update folder " + folder + L": " +
                                    Wide(error ? error.message() : std::string("it is still there")));
}


}  // namespace

// The leading blank lets the result follow the closing quote of a program path. At most one of the
// four requests is passed on, in the order tested here: /modify with /app-was-running gives "
// /update=finish /second-instance /app-was-running /modify".
std::wstring HandOverSwitches(const CommandLineArgs& args) {
  std::wstring part = L" /update=finish /second-instance";
  if (args.HasSwitch(L"/app-was-running")) part += L" /app-was-running";
  // Each value reaches the new installer as this copy read it.
  if (args.HasSwitch(L"/install-modules")) {
    part += L" /install-modules=" + CommandLineArgs::QuoteValue(args.GetValue(L"/install-modules"));
  } else if (args.HasSwitch(L"/uninstall")) {
    part += L" /uninstall";
  } else if (args.HasSwitch(L"/modify")) {
    part += L" /modify";
  } else if (args.HasSwitch(L"/app-update")) {
    // Without a value it goes alone: "/app-update=" with nothing after it reads as no switch.
    const std::wstring mode = args.GetValue(L"/app-update");
    part += L" /app-update" + (mode.empty() ? mode : L"=" + CommandLineArgs::QuoteValue(mode, false));
  }
  if (args.HasSwitch(L"/installer-update")) part += L" /installer-update";
  return part;
}

// Returns the rest of the line with its leading blank and its quoting untouched: "C:\A B\s.exe"
// /quiet, with the path quoted, gives " /quiet".
std::wstring ArgumentsAfterProgram(const std::wstring& commandLine, const std::wstring& program) {
  // The program name ends as CommandLineArgvW ends it: at the closing quote of a quoted name;
  // unquoted, after the program's own path when the line starts with it (a path may hold
  // blanks), else at the first blank or tab.
  size_t end = 0;
  auto startsWithProgram = [&] {
    if (program.empty() || commandLine.size() < program.size()) return false;
    for (size_t i = 0; i < program.size(); ++i)
      if (std::towlower(commandLine[i]) != std::towlower(program[i])) return false;
    // The path must be followed by a blank, a tab or the end; otherwise C:\a.exe would also match
    // a line that begins with C:\a.exe2.
    return commandLine.size() == program.size() || commandLine[program.size()] == L' ' ||
           commandLine[program.size()] == L'\t';
  };
  if (!commandLine.empty() && commandLine[0] == L'"') {
    // The search begins at 1 to pass the opening quote. Without a closing one the whole line
    // counts as the program name and the result is empty.
    end = commandLine.find(L'"', 1);
    end = end == std::wstring::npos ? commandLine.size() : end + 1;
  } else if (startsWithProgram()) {
    end = program.size();
  } else {
    end = commandLine.find_first_of(L" \t");
    if (end == std::wstring::npos) end = commandLine.size();
  }
  return commandLine.substr(end);
}

// True means that the installed installer was started and took over the request. With no request,
// no installed file or a failed start, the cleanup of the temporary folders begins here and the
// result is false.
bool ContinueAfterRefusedUpdate(const CommandLineArgs& args) {
  const std::wstring installed = JoinPath(GetCommonFilesDir(), GetInstallerFileName());
  const bool request = args.HasSwitch(L"/modify") || args.HasSwitch(L"/uninstall") ||
                       args.HasSwitch(L"/install-modules") || args.HasSwitch(L"/app-update");
  std::error_code ec;
  if (request && winsim::filesystem::exists(winsim::filesystem::path(installed), ec)) {
    // As the last link of a chain: no second update check, and the temporary folders go at its end.
    const std::wstring line = L"\"" + installed + L"\"" + HandOverSwitches(args);
    LOG_SAFELY(Log::Level::Info, L"The update was not made; the installed installer goes on: " + line);
    if (CreateProcessNoWait(line, 0, false)) return true;
  }
  StartCleanupTempDir(true);
  return false;
}

// Hands out a shared copy under the lock, so a downloader that CancelUpdate has fetched stays
// alive even if the member is cleared meanwhile.
std::shared_ptr<Downloader> UpdaterImpl::CurrentDownloader() {
  std::lock_guard<std::mutex> hold(m_DownloaderLock);
  return m_Downloader;
}

void UpdaterImpl::SetCurrentDownloader(std::shared_ptr<Downloader> downloader) {
  std::lock_guard<std::mutex> hold(m_DownloaderLock);
  m_Downloader = std::move(downloader);
}

// Copies this program into a new temporary folder, checks the copy and starts it with
// /update=start. A normal return covers a started copy and also an update already running; a
// failed copy, check or start is thrown as UpdateError.
void UpdaterImpl::BeginUpdateInstaller(const std::wstring& arguments) {
  SaveResponseToFile();
  StatImpl::Instance().SetInstallerMode(13);
  // Armed before TryRunUpdate, so it also runs when that fails; ReleaseUpdateMutex then finds no
  // handle and only logs.
  ScopeGuard release([] { ReleaseUpdateMutex(); });
  if (!TryRunUpdate()) {
    LOG_SAFELY(Log::Level::Warning, L"Update already run, exit");
    StatImpl::Instance().SetInstallerError(L"Update already is in progress", InstallerAlreadyLaunched);
    return;
  }
  LOG_SAFELY(Log::Level::Debug, L"BeginUpdateInstaller. updateAppCmd:" + arguments);
  LOG_SAFELY(Log::Level::Debug, L"save origin downloader params ...");
  WebDownloader::Instance().SaveOriginDownloaderParams();

  // Read whole, however deep the folder it was started from.
  const std::wstring source = FSUtilBase::GetModuleFilePathOrEmpty();
  if (source.empty()) {
    const std::wstring code = std::to_wstring(GetLastError());
    throw UpdateError(L"GetModuleFileName error: " + code, Translated(L"GetModuleFileName error: ") + code);
  }
  // Named after this installer's own version, since the copy is the same program;
  // EndUpdateInstaller uses the offered version instead.
  const std::wstring folder = MakeUpdateFolder(GetInstallerVersion());
  if (folder.empty()) {
    const DWORD code = GetLastError();
    const std::wstring tail = std::to_wstring(code) + L" args: " + Compacted(source) + L", " +
                              Compacted(JoinPath(GetInstallerTempDir(), GetInstallerVersion()));
    throw UpdateError(L"CopyFile error: " + tail, Translated(L"CopyFile error: ") + tail);
  }
  const std::wstring target = JoinPath(folder, GetInstallerFileName());
  if (!CopyFileW(FSUtilBase::ForFileFunctions(source).c_str(), target.c_str(), FALSE)) {
    // Read first: shortening the paths may change the thread's last error.
    const DWORD code = GetLastError();
    const std::wstring tail = std::to_wstring(code) + L" args: " + Compacted(source) + L", " + Compacted(target);
    RemoveUpdateFolder(folder);
    throw UpdateError(L"CopyFile error: " + tail, Translated(L"CopyFile error: ") + tail);
  }
  LOG_SAFELY(Log::Level::Debug, L"BeginUpdateInstaller. CopyFile from " + source + L" to " + target);
  // The copy lies in the user's temporary folder and may run elevated: it starts only while it is
  // held unchangeable and found to be this program's own signed copy.
  HANDLE held = HoldUnchanged(target);
  ScopeGuard releaseCopy([&held] { Release(held); });
  // The copy calls TryRunUpdate itself and would be turned away with ERROR_ALREADY_EXISTS while
  // this process holds the mutex, so the mutex goes before the start.
  release.Fire();
  // Compared with the file this run started from, whatever lies at its path by now.
  if (held == INVALID_HANDLE_VALUE || !SameContent(RunningImage(), target) || !CheckSignature(target, L"")) {
    LOG_SAFELY(Log::Level::Error, L"BeginUpdateInstaller. " + target + L" is not this installer's own copy; it is not started");
    // Must precede the removal: the open handle does not share deletion and would keep the folder
    // in place.
    Release(held);
    RemoveUpdateFolder(folder);
    throw UpdateError(L"Cannot start update process", Translated(L"Cannot start update process"));
  }

  std::wstring line = L"\"" + target + L"\" /update=start";
  if (!arguments.empty()) line += L" " + arguments;
  if (!CreateProcessNoWait(line, 0, false)) {
    Release(held);
    RemoveUpdateFolder(folder);
    throw UpdateError(L"Cannot start update process", Translated(L"Cannot start update process"));
  }
}

// Runs in the temporary copy. True means that the new installer was started, or that another
// process is already updating; refusals and failed downloads are thrown as UpdateError.
bool UpdaterImpl::EndUpdateInstaller() {
  StatImpl& stat = StatImpl::Instance();
  stat.SetInstallerMode(14);
  // Records the failure and builds the exception without throwing it, hence "throw fail(...)" at
  // each use. The first text goes into the record, the second is for the user.
  auto fail = [&stat](const std::wstring& message, int32_t code, const std::wstring& userText,
                      const std::shared_ptr<Downloader>& downloader) {
    stat.AppendDowloadModule(false, L"installer", L"installer", message, code, downloader);
    return UpdateError(message, userText);
  };

  // This call also supplies what the steps below need: the copy starts with no link or version and
  // gets them from the hand-over file or the service.
  if (!IsNewVersionAvailable(true))
    throw fail(L"Update warning. Installer is already up to date.", 0, Translated(L"You have the latest version"),
               nullptr);

  ScopeGuard release([] { ReleaseUpdateMutex(); });
  if (!TryRunUpdate()) {
    LOG_SAFELY(Log::Level::Warning, L"Update already run, exit");
    stat.SetInstallerError(L"Update already is in progress", InstallerAlreadyLaunched);
    return true;
  }
  LOG_SAFELY(Log::Level::Debug, L"EndUpdateInstaller");

  HANDLE held = nullptr;
  ScopeGuard releaseFile([&held] { Release(held); });
  std::wstring target;
  std::wstring folder;
  // A download that is not started leaves nothing in the temporary folder.
  bool started = false;
  // Declared last, so it runs first when the scope ends and must close the handle itself before
  // removing the folder; releaseFile then finds null.
  ScopeGuard removeDownload([&] {
    if (started || folder.empty()) return;
    Release(held);
    RemoveUpdateFolder(folder);
  });
  try {
    if (m_DownloadLink.empty())
      throw fail(L"Download link is empty", 101, Translated(L"Download link is empty"), nullptr);
    LOG_SAFELY(Log::Level::Debug, L"EndUpdateInstaller. Download Link:" + m_DownloadLink);
    auto downloader = std::make_shared<Downloader>(Narrow(m_DownloadLink), Downloader::Progress(), sources.httpSettings());
    // Published before the transfer begins, because CancelUpdate reaches the download only through
    // this member.
    SetCurrentDownloader(downloader);
    folder = MakeUpdateFolder(m_NewVersion);
    if (folder.empty()) {
      SetCurrentDownloader(nullptr);
      throw fail(L"The installation process was interrupted", 101,
                 Translated(L"The installation process was interrupted"), nullptr);
    }
    target = JoinPath(folder, GetInstallerFileName());
    downloader->SetTargetPath(winsim::filesystem::path(target));
    const std::wstring path = downloader->Download().wstring();
    LOG_SAFELY(Log::Level::Debug, L"EndUpdateInstaller. Download of installer completed");

    // Opened before the checks and held until after the start, so signature, version and process
    // all concern the same bytes.
    held = HoldUnchanged(path);
    if (held == INVALID_HANDLE_VALUE || !winsim::filesystem::exists(winsim::filesystem::path(path))) {
      SetCurrentDownloader(nullptr);
      throw fail(L"The installation process was interrupted", 101,
                 Translated(L"The installation process was interrupted"), nullptr);
    }
    LOG_SAFELY(Log::Level::Debug, L"CheckSignature " + path);
    if (!CheckSignature(path, L""))
      throw fail(L"The installation process was interrupted. Installer signature is invalid.", 16201,
                 ErrorCodeToText(16201), nullptr);
    LOG_SAFELY(Log::Level::Debug, L"Check new installer signature - OK");
    // Comes after the signature check, as the version in an unsigned file proves nothing. A
    // properly signed but older installer stops here.
    const std::wstring refused = VersionRefusal(path, m_NewVersion);
    if (!refused.empty())
      throw fail(L"The installation process was interrupted. " + refused, 101,
                 Translated(L"The installation process was interrupted"), nullptr);

    const std::wstring switches = HandOverSwitches(CommandLineArgs::Instance());
    // The copy bears the installer's name itself, so this pause comes on every run: the
    // installer that started the copy may still be on its way out.
    if (!ProcUtil::FindProcessIds(GetInstallerFileName()).empty()) {
      LOG_SAFELY(Log::Level::Warning, L"Waiting for existing instance ...");
      Sleep(3000);
    }
    const std::wstring line = L"\"" + path + L"\"" + switches;
    // Given up before the start, so that a TryRunUpdate in the new process does not meet this
    // one's mutex.
    release.Fire();
    if (!CreateProcessNoWait(line, 0, false)) {
      const DWORD code = GetLastError();
      std::wstring message = L"Cannot finish update process";
      std::wstring userText = Translated(L"Cannot finish update process");
      if (code != 0) {
        message += L", error=" + std::to_wstring(code) + L" (" + ProcUtil::GetWin32ErrorTextW(code, 1033) + L")";
        userText += L", error=" + std::to_wstring(code) + L" (" + ProcUtil::GetWin32ErrorTextW(code, 0) + L")";
      }
      const std::wstring params = L", exec params: " + GetInstallerFileName() + L" " + switches;
      throw fail(message + params, 101, userText + params, nullptr);
    }
    // From here the folder belongs to the running installer, and removeDownload leaves it alone.
    started = true;
    stat.AppendDowloadModule(true, L"installer", L"installer", L"", 0, downloader);
    SetCurrentDownloader(nullptr);
    return true;
  } catch (const UpdateError&) {
    // Already recorded by fail; without this handler the last one would record it again and
    // replace its text with "Unknown error".
    throw;
  } catch (const http::rest_error& e) {
    const std::wstring message = Wide(e.what());
    LOG_SAFELY(Log::Level::Error, L"Failed to download installer. Error:" + std::to_wstring(e.Code()) + L" " + message);
    // A code without a text of its own shows the raw message. The text for 105 gets the drive
    // filled in, and the others except 106 itself are followed by the text for 106.
    std::wstring userText = ErrorCodeToText(e.Code());
    if (userText.empty()) {
      userText = message;
    } else if (e.Code() == 105) {
      try {
        // For C:\Temp\x the drive is "C:"; a network path has no colon at index 1 and gives an
        // empty one. If the text has no placeholder, boost::format throws and the raw message is
        // used.
        const std::wstring drive = target.size() >= 2 && target[1] == L':' ? target.substr(0, 2) : L"";
        userText = (boost::wformat(userText) % drive).str();
      } catch (...) {
        userText = message;
      }
    } else if (e.Code() != 106) {
      const std::wstring more = ErrorCodeToText(106);
      if (!more.empty()) userText += L" " + more;
    }
    LOG_SAFELY(Log::Level::Error, userText);
    throw fail(message, static_cast<int32_t>(e.Code()), userText, CurrentDownloader());
  } catch (...) {
    throw fail(L"Unknown error", 101, Translated(L"Unknown error"), nullptr);
  }
}

void UpdaterImpl::CancelUpdate() {
  if (std::shared_ptr<Downloader> downloader = CurrentDownloader()) downloader->Cancel();
}

// Downloads and checks in this process, then leaves the path and an open handle for
// EndUpdateInstallerForQuietMode. It needs the link and version from an earlier
// IsNewVersionAvailable.
InstallerExitCode UpdaterImpl::BeginUpdateInstallerForQuietMode() {
  SaveResponseToFile();
  StatImpl& stat = StatImpl::Instance();
  stat.SetInstallerMode(15);
  LOG_SAFELY(Log::Level::Debug, L"save origin downloader params ...");
  WebDownloader::Instance().SaveOriginDownloaderParams();
  // The result of an earlier call is dropped first, so that a failure now cannot leave
  // EndUpdateInstallerForQuietMode an old file to start.
  m_NewInstallerPath.clear();
  Release(m_NewInstallerHold);
  LOG_SAFELY(Log::Level::Debug, L"BeginUpdateInstallerForQuiteMode");

  // A refused or failed download leaves nothing in the temporary folder.
  std::wstring folder;
  bool kept = false;
  // This guard knows nothing of the handle opened below, so each refusal there releases it before
  // returning; only then can the folder be deleted.
  ScopeGuard removeDownload([&] {
    if (!kept && !folder.empty()) RemoveUpdateFolder(folder);
  });
  try {
    if (m_DownloadLink.empty()) {
      stat.AppendDowloadModule(false, L"installer", L"installer", L"Download link is empty", 101, nullptr);
      LOG_SAFELY(Log::Level::Error, L"Download link is empty");
      return DownloadInstallerFail;
    }
    LOG_SAFELY(Log::Level::Debug, L"BeginUpdateInstallerForQuiteMode. Download Link:" + m_DownloadLink);
    auto downloader = std::make_shared<Downloader>(Narrow(m_DownloadLink), Downloader::Progress(), sources.httpSettings());
    SetCurrentDownloader(downloader);
    folder = MakeUpdateFolder(m_NewVersion);
    if (folder.empty()) {
      stat.AppendDowloadModule(false, L"installer", L"installer", L"The installation process was interrupted", 101,
                               downloader);
      LOG_SAFELY(Log::Level::Error, L"The installation process was interrupted");
      SetCurrentDownloader(nullptr);
      return DownloadInstallerFail;
    }
    const std::wstring target = JoinPath(folder, GetInstallerFileName());
    downloader->SetTargetPath(winsim::filesystem::path(target));
    const std::wstring path = downloader->Download().wstring();
    LOG_SAFELY(Log::Level::Debug, L"BeginUpdateInstallerForQuiteMode. Download of installer completed");

    HANDLE held = HoldUnchanged(path);
    if (held == INVALID_HANDLE_VALUE || !winsim::filesystem::exists(winsim::filesystem::path(path))) {
      Release(held);
      stat.AppendDowloadModule(false, L"installer", L"installer", L"The installation process was interrupted", 101,
                               downloader);
      LOG_SAFELY(Log::Level::Error, L"The installation process was interrupted");
      SetCurrentDownloader(nullptr);
      return DownloadInstallerFail;
    }
    LOG_SAFELY(Log::Level::Debug, L"CheckSignature " + path);
    // A bad signature has an exit code of its own, while the other refusals share
    // DownloadInstallerFail.
    if (!CheckSignature(path, L"")) {
      Release(held);
      const std::wstring text = L"The installation process was interrupted. Installer signature is invalid.";
      stat.AppendDowloadModule(false, L"installer", L"installer", text, 16201, nullptr);
      LOG_SAFELY(Log::Level::Error, text);
      SetCurrentDownloader(nullptr);
      return InstallerBadSign;
    }
    const std::wstring refused = VersionRefusal(path, m_NewVersion);
    if (!refused.empty()) {
      Release(held);
      const std::wstring text = L"The installation process was interrupted. " + refused;
      stat.AppendDowloadModule(false, L"installer", L"installer", text, 101, nullptr);
      LOG_SAFELY(Log::Level::Error, text);
      SetCurrentDownloader(nullptr);
      return DownloadInstallerFail;
    }
    // Held until the start: the file that was checked is the file that runs.
    m_NewInstallerHold = held;
    m_NewInstallerPath = path;
    kept = true;
    stat.AppendDowloadModule(true, L"installer", L"installer", L"", 0, downloader);
    SetCurrentDownloader(nullptr);
    return DownloadInstallerSuccess;
  } catch (const http::rest_error& e) {
    LOG_SAFELY(Log::Level::Error, L"Failed to download installer. Error:" + std::to_wstring(e.Code()) + L" " +
                                     Wide(e.what()));
    stat.AppendDowloadModule(false, L"installer", L"installer", Wide(e.what()), static_cast<int32_t>(e.Code()),
                             CurrentDownloader());
  } catch (const std::exception& e) {
    LOG_SAFELY(Log::Level::Error, L"Failed to download installer. " + Wide(e.what()));
    stat.AppendDowloadModule(false, L"installer", L"installer", Wide(e.what()), 100, CurrentDownloader());
  } catch (...) {
    LOG_SAFELY(Log::Level::Error, L"Failed to download installer. Unknown Error!");
    stat.AppendDowloadModule(false, L"installer", L"installer", L"Unknown error", 101, nullptr);
  }
  return DownloadInstallerFail;
}

// Starts the kept file with this run's own arguments: after a run with /quiet the new path is
// followed by /quiet and then /update=finish, the separating blanks included.
InstallerExitCode UpdaterImpl::EndUpdateInstallerForQuietMode() {
  StatImpl::Instance().SetInstallerMode(16);
  LOG_SAFELY(Log::Level::Debug, L"End Update Installer For Quiet Mode");
  const wchar_t* own = GetCommandLineW();
  const std::wstring line = L"\"" + m_NewInstallerPath + L"\" " +
                            ArgumentsAfterProgram(own ? own : L"", FSUtilBase::GetModuleFilePathOrEmpty()) +
                            L" /update=finish ";
  LOG_SAFELY(Log::Level::Debug, line);
  // An empty path means that no checked file was kept; the line would then begin with an empty
  // program name, so nothing is started.
  const BOOL started = !m_NewInstallerPath.empty() && CreateProcessNoWait(line, 0, false);
  // Only after the start, because until then the handle keeps the checked file from being
  // replaced.
  Release(m_NewInstallerHold);
  return started ? RunNewInstallerSuccess : RunNewInstallerFail;
}

// Closes the handle of a kept file when EndUpdateInstallerForQuietMode was not called.
UpdaterImpl::~UpdaterImpl() { Release(m_NewInstallerHold); }

}  // namespace VeldInstaller
