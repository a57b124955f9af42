#include "RevorWrapperImpl.h"

#include "BoundedJson.h"
#include "CheckSignature.h"
#include "EveryoneDacl.h"
#include "ForceRemove.h"
#include "InstallerFolders.h"
#include "InstallerResources.h"
#include "InstallerSettingsImpl.h"
#include "Log.h"
#include "PartnerBuildSettings.h"
#include "TrustedOwner.h"
#include "ViewHolderImpl.h"

#include <winsim/filesystem.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/locale/encoding_utf.hpp>

namespace VeldInstaller {

namespace {

const wchar_t kTag[] = L"inst";
const wchar_t kFolderName[] = L"RevorSDK";
const wchar_t kFileName[] = L"RevorSDK.dll";

typedef int (*InitializeFn)(const char*, int);
typedef const char16_t* (*LoadOffersFn)(const char*, const char*);
typedef int (*CallFn)();

std::wstring Widen(const std::string& utf8) { return boost::locale::conv::utf_to_utf<wchar_t>(utf8); }

std::wstring FromUtf16(const char16_t* text) {
  std::u16string units(text);
  return boost::locale::conv::utf_to_utf<wchar_t>(units);
}

bool IsDebugLogLevel() {
  auto logger = Log::CurrentLogger();
  return logger && logger->GetCurrentLevel() <= Log::Level::Debug;
}

std::wstring LastErrorText(DWORD error) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, error, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::wstring text = length && buffer ? std::wstring(buffer, length) : std::to_wstring(error);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return text;
}

void DeleteFileOrFolder(const std::wstring& path) {
  try {
    std::error_code ignored;
    if (winsim::filesystem::exists(path, ignored)) winsim::filesystem::remove_all(path, ignored);
    if (winsim::filesystem::exists(path, ignored)) DeleteFolderEx(path);
  } catch (...) {
  }
}

// A folder that a standard user made, or a link one put there, could change the library between
// its check and its load: such a folder goes, and the installer makes its own.
bool PrepareFolder(const std::wstring& folder) {
  std::error_code error;
  auto status = winsim::filesystem::symlink_status(folder, error);
  if (!error && winsim::filesystem::exists(status)) {
    if (winsim::filesystem::is_directory(status) && IsOwnedByAdministrators(folder)) return true;
    LOG_RECORD(Log::Level::Warning, kTag) << "Replacing " << folder;
    winsim::filesystem::remove_all(folder, error);
    if (error) return false;
  }
  winsim::filesystem::create_directories(folder, error);
  return !error;
}

}  // namespace

RevorWrapperImpl::Environment RevorWrapperImpl::DefaultEnvironment() {
  Environment environment;
  environment.partnerKey = kRevorPartnerKey;
  environment.publisherSubject = kRevorSdkPublisherSubject;
  environment.extract = [](const std::wstring& path) { return GetFileFromResource(L"DLL", path); };
  environment.partnerId = [] { return InstallerSettingsImpl::Instance().GetRevorPartnerId(); };
  environment.language = [] { return ViewHolderImpl::Instance().GetLanguage(); };
  return environment;
}

RevorWrapperImpl::RevorWrapperImpl(Environment environment) : environment_(std::move(environment)) {}

RevorWrapperImpl::~RevorWrapperImpl() {
  if (loader_.joinable()) loader_.join();
  WaitAcceptThread();
  if (module_) FreeLibrary(module_);
  module_ = nullptr;
  RemoveSdkFiles();
}

void RevorWrapperImpl::RemoveSdkFiles() {
  auto path = paths_.find(0);
  if (path == paths_.end()) return;
  DeleteFileOrFolder(path->second);
  DeleteFileOrFolder(winsim::filesystem::path(path->second).parent_path().wstring());
  paths_.erase(path);
}

void RevorWrapperImpl::LazyLoad() {
  if (module_) return;
  try {
    // Made only when the library is first needed: a run that never asks for an offer leaves
    // no folder behind (a removal ends with the data folder gone).
    if (environment_.folder.empty()) environment_.folder = GetCommonFilesDir() + L"\\" + kFolderName;
    const std::wstring& folder = environment_.folder;
    const std::wstring file = folder + L"\\" + kFileName;
    if (!PrepareFolder(folder) || !environment_.extract(file)) {
      LOG_RECORD(Log::Level::Warning, kTag) << "Failed to extract RevorSDK.dll";
      return;
    }
    LOG_RECORD(Log::Level::Debug, kTag) << "CheckSignature of RevorSDK.dll";
    if (!IsOwnedByAdministrators(file) || !CheckSignature(file, environment_.publisherSubject)) return;
    paths_[0] = file;
    LOG_RECORD(Log::Level::Debug, kTag) << "Loading " << file;
    module_ = LoadLibraryW(paths_[0].c_str());
    if (!module_) {
      DWORD error = GetLastError();
      LOG_RECORD(Log::Level::Warning, kTag) << "Failed to load RevorSDK.dll: " << LastErrorText(error);
    }
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, kTag) << e.what();
  } catch (...) {
    LOG_RECORD(Log::Level::Error, kTag) << "Failed to load RevorSDK.dll";
  }
}

FARPROC RevorWrapperImpl::GetSdkFunction(const char* name) {
  LazyLoad();
  return module_ ? GetProcAddress(module_, name) : nullptr;
}

int RevorWrapperImpl::InitializeOffer() {
  LazyLoad();
  if (!module_) return 0;
  auto initialize = reinterpret_cast<InitializeFn>(GetSdkFunction("InitializeWithDownloadPreference"));
  if (!initialize) return 0;
  LOG_RECORD(Log::Level::Debug, kTag) << "RevorSDK: call InitializeOffer()";
  return initialize(environment_.partnerKey.c_str(), 0);
}

void RevorWrapperImpl::LoadOffers() {
  if (loaded_.load()) return;
  if (loader_.joinable()) {
    LOG_RECORD(Log::Level::Warning, kTag) << "LoadOffers is in progress ...";
    loader_.join();
    LOG_RECORD(Log::Level::Warning, kTag) << "LoadOffers finished";
    return;
  }
  LOG_RECORD(Log::Level::Debug, kTag) << "Start LoadOffers ...";
  loader_ = std::thread([this] { LoadOffersThread(); });
}

void RevorWrapperImpl::LoadOffersThread() {
  const char* const function = "operator ()";
  LOG_RECORD_F(Log::Level::Debug, kTag, function) << "Start LoadOffers thread";
  try {
    auto load = reinterpret_cast<LoadOffersFn>(GetSdkFunction("LoadOffersSimpleWithLanguage"));
    if (load) {
      std::string language = "en";
      language = LanguageCode(environment_.language ? environment_.language() : std::wstring());
      std::string partnerId = environment_.partnerId ? environment_.partnerId() : std::string();
      LOG_RECORD_F(Log::Level::Debug, kTag, function)
          << "RevorSDK: call LoadOffersSimpleWithLanguage(" << partnerId << "," << language << ")";
      const char16_t* answer = load(partnerId.c_str(), language.c_str());
      std::wstring text = answer ? FromUtf16(answer) : std::wstring();
      if (!text.empty()) {
        // The partner's answer comes from its server: bounded as every document from outside.
        offer_ = BoundedJson::Parse<nlohmann::json>(boost::locale::conv::utf_to_utf<char>(text));
        loaded_.store(true);
        DumpOfferJson();
      }
    }
  } catch (const std::exception& e) {
    LOG_RECORD_F(Log::Level::Error, kTag, function) << "RevorSDK LoadOffers error. " << e.what();
  } catch (...) {
    LOG_RECORD_F(Log::Level::Error, kTag, function) << "RevorSDK LoadOffers Unknown error.";
  }
  LOG_RECORD_F(Log::Level::Debug, kTag, function) << "End LoadOffers thread";
}

std::string RevorWrapperImpl::LanguageCode(const std::wstring& language) {
  static const char* const kCodes[] = {"en", "fr", "de", "es", "pt", "it", "ru", "ja", "uk"};
  for (const char* code : kCodes)
    if (boost::algorithm::iequals(language, Widen(code))) return code;
  return "en";
}

std::wstring RevorWrapperImpl::LogSiblingPath(const std::wstring& logFile, const std::wstring& suffix) {
  const size_t slash = logFile.find_last_of(L"\\/");
  const size_t dot = logFile.find_last_of(L'.');
  if (logFile.empty() || dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash))
    return std::wstring();
  return logFile.substr(0, dot) + suffix;
}

void RevorWrapperImpl::DumpOfferJson() {
  if (!IsDebugLogLevel()) return;
  auto logger = Log::CurrentLogger();
  std::wstring path = LogSiblingPath(logger ? logger->GetCurrentFileName() : std::wstring(), L"_revor_offer.json");
  if (path.empty()) return;
  std::error_code error;
  winsim::filesystem::remove(path, error);
  if (winsim::filesystem::exists(path, error)) return;
  {
    winsim::filesystem::ofstream out(path);
    if (!out) return;
    out << offer_.dump(1, '\t');
  }
  SetEveryoneDacl(path);
}

void RevorWrapperImpl::SetOfferResolved() { resolved_.exchange(true); }

void RevorWrapperImpl::SetOfferAccepted() {
  resolved_.exchange(true);
  accepted_.exchange(true);
}

void RevorWrapperImpl::DeclineOffer() {
  resolved_.exchange(true);
  try {
    if (!loaded_.load()) return;
    auto decline = reinterpret_cast<CallFn>(GetSdkFunction("DeclineOffer"));
    if (!decline) return;
    LOG_RECORD(Log::Level::Debug, kTag) << "RevorSDK: call DeclineOffer()";
    decline();
    WaitForFinish();
  } catch (...) {
  }
}

void RevorWrapperImpl::PresentOffer() {
  try {
    if (!loaded_.load()) return;
    auto present = reinterpret_cast<CallFn>(GetSdkFunction("PresentOffer"));
    if (!present) return;
    LOG_RECORD(Log::Level::Debug, kTag) << "RevorSDK: call PresentOffer()";
    present();
  } catch (...) {
  }
}

std::wstring RevorWrapperImpl::Value(const std::string& fieldCode) {
  if (!loaded_.load()) return std::wstring();
  try {
    if (!offer_.is_object()) return std::wstring();
    const nlohmann::json& copy = offer_.at("active_offer").at("offer_copy");
    if (!copy.is_array() || copy.empty()) return std::wstring();
    for (const auto& field : copy) {
      if (!boost::algorithm::iequals(field.at("field_code").get<std::string>(), fieldCode)) continue;
      const std::string type = field.at("type").get<std::string>();
      if (boost::algorithm::iequals(type, "text")) return Widen(field.at("text").get<std::string>());
      if (boost::algorithm::iequals(type, "image")) return Widen(field.at("url").get<std::string>());
    }
  } catch (const std::exception& e) {
    LOG_RECORD_F(Log::Level::Warning, kTag, "Value") << e.what();
  }
  return std::wstring();
}

bool RevorWrapperImpl::IsEligibleOffer() {
  if (loader_.joinable()) loader_.join();
  if (!loaded_.load() || !offer_.is_object()) return false;
  const nlohmann::json& eligible = offer_["is_eligible_offer"];
  return eligible.is_boolean() && eligible.get<bool>();
}

void RevorWrapperImpl::AcceptOfferAsync() {
  // The install thread and the closing window may both ask while the window waits for the
  // thread: the thread object is set and read under one lock.
  std::lock_guard<std::mutex> guard(acceptLock_);
  if (!accepted_.load()) return;
  if (!accepted_.exchange(false)) return;
  if (acceptor_.joinable()) return;
  acceptor_ = std::thread([this] { AcceptOffer(); });
}

void RevorWrapperImpl::AcceptOffer() {
  try {
    if (!loaded_.load()) return;
    auto accept = reinterpret_cast<CallFn>(GetSdkFunction("AcceptOffer"));
    if (!accept) return;
    LOG_RECORD_F(Log::Level::Debug, kTag, "operator ()") << "RevorSDK: call AcceptOffer()";
    accept();
    WaitForFinish();
  } catch (...) {
  }
}

void RevorWrapperImpl::WaitForFinish() {
  if (!loaded_.load()) return;
  auto wait = reinterpret_cast<CallFn>(GetSdkFunction("WaitForFinish"));
  if (!wait) return;
  LOG_RECORD(Log::Level::Debug, kTag) << "RevorSDK: call WaitForFinish()";
  try {
    wait();
    LOG_RECORD(Log::Level::Debug, kTag) << "RevorSDK: call WaitForFinish() - Ok";
  } catch (...) {
    LOG_RECORD(Log::Level::Error, kTag) << "RevorSDK: call WaitForFinish() - Failed!";
  }
}

void RevorWrapperImpl::WaitAcceptThread() {
  std::thread accepting;
  {
    std::lock_guard<std::mutex> guard(acceptLock_);
    accepting = std::move(acceptor_);
  }
  if (accepting.joinable()) accepting.join();
}

std::wstring RevorWrapperImpl::GetSdkPath() {
  LazyLoad();
  if (!module_) return std::wstring();
  auto path = paths_.find(0);
  return path == paths_.end() ? std::wstring() : path->second;
}

namespace {
std::atomic<IRevorWrapper*> g_replacement{nullptr};
std::atomic<bool> g_created{false};
}  // namespace

IRevorWrapper& GetRevorWrapper() {
  if (IRevorWrapper* replacement = g_replacement.load()) return *replacement;
  static RevorWrapperImpl wrapper;
  g_created.store(true);
  return wrapper;
}

IRevorWrapper* ReplaceRevorWrapper(IRevorWrapper* wrapper) { return g_replacement.exchange(wrapper); }

bool IsRevorWrapperCreated() { return g_created.load() || g_replacement.load() != nullptr; }

}  // namespace VeldInstaller
