/*
 * Builds two parameter sets in the constructor and answers from them for the rest of the run. The
 * current set comes from the resource; the origin set comes from the signed registry value, or
 * from the resource when that yields nothing, and is then completed with defaults and the
 * installation id. The country is asked in the background and merged by TakeCountry when the whole
 * origin set or that key is first read. One recursive mutex guards both sets, and saving writes
 * only when loading found no stored set or a changed download link.
 */
#include "WebDownloaderDataImpl.h"

#include "BoundedJson.h"
#include "IInstallerSettings.h"
#include "JsonSettingsManager.h"
#include "Log.h"
#include "ProcUtil.h"
#include "RegistryWrapper.h"
#include "Request_CheckForUpdates.h"
#include "RsaStrings.h"
#include "SettingsKeys.h"

#include <winsim/filesystem.h>
#include <winsim/shellapi.h>
#include <winsim/strings.h>

#include <algorithm>
#include <cwctype>
#include <system_error>

namespace VeldInstaller {
namespace {

constexpr wchar_t kCommonData[] = L"Common data";
constexpr wchar_t kParamsFileName[] = L"download-params.json";

// "Common data" lives in the 64-bit view on 64-bit Windows; reading and writing share it.
RegistryWrapper::View CommonDataView() {
  return ProcUtil::Is64BitWindows() ? WinCommon::Registry::Key64 : WinCommon::Registry::Key32;
}

// The bytes of "Common data"; empty when the value is missing or unreadable (the wrapper logs why).
std::string LoadCommonData() {
  std::string data;
  if (!RegistryWrapper::LoadBinaryStringEx(HKEY_LOCAL_MACHINE, GetProductRegistryKey().c_str(), kCommonData, data,
                                           CommonDataView()))
    data.clear();
  return data;
}

bool SaveCommonData(const std::string& bytes) {
  return RegistryWrapper::SaveBinaryEx(HKEY_LOCAL_MACHINE, GetProductRegistryKey().c_str(), kCommonData, bytes.data(),
                                       static_cast<uint32_t>(bytes.size()), CommonDataView());
}

// Folds one wchar_t at a time by the current C locale, so the length stays the same.
std::wstring Lowered(const std::wstring& text) {
  std::wstring out(text);
  for (auto& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

std::wstring ValueOf(const DownloadArguments& params, const std::wstring& key) {
  auto it = params.find(key);
  return it == params.end() ? std::wstring() : it->second;
}

// Every entry, empty values included, as the parameter file lists them.
nlohmann::json PlainObject(const DownloadArguments& params) {
  // Starts as an object rather than null, so that an empty set is written as {} and not as null.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : params) object[winsim::ToUtf8(key)] = winsim::ToUtf8(value);
  return object;
}

// Signs the set anew on each call, because GetJsonObjFrom does. The text is empty when there is
// nothing to sign or signing fails.
std::string SignedText(const DownloadArguments& params) {
  nlohmann::json object = WebDownloaderDataImpl::GetJsonObjFrom(params);
  return object.is_null() ? std::string() : object.dump();
}

// The country of the machine's location, asked on a thread of its own; where no thread can be
// had, asked here.
std::shared_future<std::wstring> AskCountry(const std::function<std::wstring()>& countryIso2) {
  if (countryIso2) {
    try {
      // std::async throws std::system_error when no thread can start; control then falls through
      // and the callable runs here. An exception thrown on the new thread stays in the future
      // until get(), where TakeCountry drops it; one thrown by the call below becomes an empty
      // answer at once.
      return std::async(std::launch::async, countryIso2).share();
    } catch (const std::system_error&) {
    }
  }
  std::promise<std::wstring> answered;
  try {
    answered.set_value(countryIso2 ? countryIso2() : std::wstring());
  } catch (...) {
    answered.set_value(std::wstring());
  }
  return answered.get_future().share();
}

bool IsCountryKey(const std::wstring& key) {
  // Equality taken from the ordering: neither key sorts before the other. Any spelling that
  // CaseInsensitiveLess treats as the same therefore also waits for the country.
  const CaseInsensitiveLess less;
  return !less(key, L"country_iso2") && !less(L"country_iso2", key);
}

}  // namespace

WebDownloaderDataImpl::WebDownloaderDataImpl(DownloadParamsSources sources) : sources(std::move(sources)) {
  LoadDownloaderParams();
}

WebDownloaderDataImpl::~WebDownloaderDataImpl() { WaitForLocation(); }

void WebDownloaderDataImpl::WaitForLocation() const {
  if (country.valid()) country.wait();
}

void WebDownloaderDataImpl::TakeCountry() {
  // Waited for outside the lock: the other values stay readable meanwhile.
  std::wstring value;
  if (country.valid()) {
    try {
      value = country.get();
    } catch (...) {
    }
  }
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // Callers may arrive here together after the wait. The first one through the lock merges the
  // answer, and later ones leave the set as it is. An empty or failed answer also counts as taken,
  // and the set then keeps the country it was loaded with, if it had one.
  if (countryTaken) return;
  countryTaken = true;
  if (!value.empty()) {
    // Assigning to an entry that exists would leave its key as first inserted; erasing it first
    // makes the entry carry the key given here.
    originParams.erase(L"country_iso2");
    originParams[L"country_iso2"] = value;
  }
}

void WebDownloaderDataImpl::LoadDownloaderParams() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  LOG_RECORD(Log::Level::Debug, L"inst") << "load downloader params ...";
  DownloadArguments resource = sources.resourceParams ? sources.resourceParams() : DownloadArguments();
  // Has to come before the resource is used: a "params" dropped here reaches neither the current
  // set nor, through the fallback, the origin set.
  RemoveConfigIdOnlyParams(resource, sources.configId ? sources.configId() : std::wstring());
  if (!resource.empty()) currentParams = resource;
  if (currentParams.empty()) LOG_RECORD(Log::Level::Warning, L"inst") << "currentDownloaderParams is empty!";

  if (originParams.empty()) {
    // A stored value wins over the defaults that follow, since each of them is added only when its
    // key is absent.
    originParams = LoadOriginDownloaderParamsOrUseCurrent(resource);
    if (originParams.find(L"redirector_link") == originParams.end())
      originParams[L"redirector_link"] = winsim::FromUtf8(DefaultRedirectBaseUrl());
    if (originParams.find(L"download_link") == originParams.end())
      originParams[L"DOWNLOAD_LINK"] = winsim::FromUtf8(DefaultDownloadBaseUrl());
    if (originParams.find(L"contact_email") == originParams.end())
      originParams[L"contact_email"] = winsim::FromUtf8(ContactEmail());
    // The location's country completes the set when it has come (TakeCountry).
    country = AskCountry(sources.countryIso2);
  }

  const std::wstring id = sources.installationId ? sources.installationId() : std::wstring();
  // Done last, when both sets have been chosen, so that each carries this installation's id
  // whatever "mkey2" the resource or the registry held. The change does not by itself mark the
  // origin set for saving.
  UpdateMkey2InParams(currentParams, id);
  UpdateMkey2InParams(originParams, id);
}

// Chooses the origin set and decides originNeedsSave along with it. With nothing stored, the
// resource is returned and marked for saving. With link A stored and link B in the resource, the
// stored set is returned with link B and marked; its other values stay as stored. With equal
// links, or no link in the resource, nothing is marked.
DownloadArguments WebDownloaderDataImpl::LoadOriginDownloaderParamsOrUseCurrent(const DownloadArguments& current) {
  LOG_RECORD(Log::Level::Debug, L"inst") << "reading origin downloader params ...";
  originNeedsSave = false;
  DownloadArguments stored = LoadParamsFromJsonFromRegistry();
  if (stored.empty()) {
    LOG_RECORD(Log::Level::Debug, L"inst") << "reading origin downloader params - failed, use current.";
    originNeedsSave = true;
    return current;
  }
  LOG_RECORD(Log::Level::Debug, L"inst") << "reading origin downloader params - complete.";
  auto link = current.find(L"download_link");
  if (link != current.end()) {
    // The index operator creates an empty entry when the stored set has no link, so a non-empty
    // link from the resource then counts as a change.
    std::wstring& storedLink = stored[L"download_link"];
    if (storedLink != link->second) {
      storedLink = link->second;
      originNeedsSave = true;
    }
  }
  return stored;
}

// An empty result covers a missing value, a refused signature and text that does not parse; the
// caller treats them alike and falls back to the resource.
DownloadArguments WebDownloaderDataImpl::LoadParamsFromJsonFromRegistry() {
  DownloadArguments result;
  const std::string bytes = LoadCommonData();
  if (bytes.empty()) {
    LOG_RECORD(Log::Level::Warning, L"inst") << "Failed to load origin download params";
    return result;
  }
  try {
    const nlohmann::json document = BoundedJson::Parse<nlohmann::json>(bytes);
    JsonSettingsManager manager;
    // Refused like a missing value: the next save replaces it.
    if (!manager.VerifySignature(document, Base64Decode(Keys::kDocumentPrivateKey))) return result;
    // A member that is not a string ends the walk; the members before it are kept.
    for (const auto& member : document.items()) {
      // The signature is a member of the document it signs. Left in, it would become a parameter
      // and be signed as one at the next save.
      if (member.key() == "signature") continue;
      const std::wstring key = winsim::FromUtf8(member.key());
      const std::wstring value = winsim::FromUtf8(member.value().get<std::string>());
      if (key.empty() || value.empty()) continue;
      // emplace does not overwrite, so when two names count as the same key, the first one met
      // keeps its value.
      result.emplace(key, value);
    }
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << e.what();
  }
  return result;
}

nlohmann::json WebDownloaderDataImpl::GetJsonObjFrom(const DownloadArguments& params) {
  try {
    // A default-constructed json is null and becomes an object at the first assignment. A set
    // whose values are all empty therefore stays null and is returned before any signing.
    nlohmann::json object;
    for (const auto& [key, value] : params)
      if (!value.empty()) object[winsim::ToUtf8(key)] = winsim::ToUtf8(value);
    if (object.is_null()) return object;
    JsonSettingsManager manager;
    // An unsigned object would be stored as if signed and refused on the next run.
    if (!manager.Sign(object, Base64Decode(Keys::kDocumentPublicKey))) {
      for (const auto& error : manager.Errors()) LOG_RECORD(Log::Level::Error, L"inst") << error;
      return nlohmann::json();
    }
    return object;
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << e.what();
    return nlohmann::json();
  }
}

void WebDownloaderDataImpl::SaveOriginDownloaderParams() {
  LOG_RECORD(Log::Level::Debug, L"inst") << "save origin downloader params ...";
  std::lock_guard<std::recursive_mutex> lock(mutex);
  try {
    if (!originNeedsSave) {
      LOG_RECORD(Log::Level::Warning, L"inst") << "origin downloader params already saved";
      return;
    }
    // Goes through the getter rather than the member, so that the country is merged before the set
    // is signed and stored. The getter locks the mutex again, which works because it is recursive.
    const DownloadArguments& params = OriginDownloadParams();
    if (params.empty())
      LOG_RECORD(Log::Level::Warning, L"inst")
          << "VeldInstaller::WebDownloaderDataImpl::SaveOriginDownloaderParams - saves empty params!";
    const nlohmann::json object = GetJsonObjFrom(params);
    // Null means there was nothing to sign or signing failed; the registry value is left as it
    // was.
    if (object.is_null()) return;
    const std::string text = object.dump();
    if (text.empty()) return;
    LOG_RECORD(Log::Level::Debug, L"inst") << "downloaderParams: " << text;
    SaveCommonData(text);
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << e.what();
  }
}

// The reference outlives the lock taken here. The set holds still by then, because TakeCountry,
// which has already run, makes the last change to it.
const DownloadArguments& WebDownloaderDataImpl::OriginDownloadParams() {
  LOG_RECORD(Log::Level::Debug, L"inst") << "query origin download params ...";
  TakeCountry();
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (originParams.empty())
    LOG_RECORD(Log::Level::Warning, L"inst") << "OriginDownloadParams - returns empty!";
  else
    LOG_RECORD(Log::Level::Trace, L"inst") << "origin download params is " << SignedText(originParams);
  return originParams;
}

// Does not wait for the location, since the country goes only into the origin set. The current set
// is not changed after construction, so the returned reference keeps its contents.
const DownloadArguments& WebDownloaderDataImpl::CurrentDownloadParams() {
  LOG_RECORD(Log::Level::Debug, L"inst") << "query current download params ...";
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (currentParams.empty())
    LOG_RECORD(Log::Level::Warning, L"inst") << "CurrentDownloadParams - returns empty!";
  else
    LOG_RECORD(Log::Level::Trace, L"inst") << "current download params is " << SignedText(currentParams);
  return currentParams;
}

// Tells a missing key from an empty value: nullopt for the first, an empty string for the second.
// Unlike GetValueByParamName, it does not turn to the current set.
std::optional<std::wstring> WebDownloaderDataImpl::OriginParam(const std::wstring& key) {
  if (IsCountryKey(key)) TakeCountry();
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = originParams.find(key);
  return it == originParams.end() ? std::nullopt : std::optional<std::wstring>(it->second);
}

std::wstring WebDownloaderDataImpl::GetValueByParamName(const std::wstring& key) {
  if (IsCountryKey(key)) TakeCountry();
  std::lock_guard<std::recursive_mutex> lock(mutex);
  LOG_RECORD(Log::Level::Debug, L"inst") << "query param " << key << " from origin downloader params ...";
  std::wstring value = ValueOf(originParams, key);
  // An empty origin value counts as missing: with "" in the origin set and "x" in the current one,
  // the answer is "x". An empty result means that neither set has a value.
  if (value.empty()) {
    LOG_RECORD(Log::Level::Debug, L"inst")
        << "query param " << key << " from origin downloader params failed, search in current downloader params ...";
    value = ValueOf(currentParams, key);
  }
  if (value.empty()) LOG_RECORD(Log::Level::Warning, L"inst") << "query param " << key << " failed!";
  return value;
}

std::wstring WebDownloaderDataImpl::GetVersion() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return version;
}

void WebDownloaderDataImpl::SetVersion(const std::wstring& value) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  version = value;
}

// Cuts out the first "mkey2" member and appends the new one at the end. With id 42,
// "a=1&mkey2=old&b=2" loses "mkey2=old&", which leaves "a=1&b=2", and becomes "a=1&b=2&mkey2=42".
// An empty id only removes the member. "params" exists afterwards in either case, as the index
// operator creates it.
void WebDownloaderDataImpl::UpdateMkey2InParams(DownloadArguments& params, const std::wstring& installationId) {
  std::wstring text = params[L"params"];
  const size_t start = text.find(L"mkey2");
  if (start != std::wstring::npos) {
    const size_t amp = text.find(L'&', start);
    if (amp != std::wstring::npos) {
      text.erase(start, amp - start + 1);
    } else {
      // The member was the last one, so the separator before it goes too: "a=1&mkey2=old" becomes
      // "a=1", not "a=1&", which matters when no id follows.
      text.erase(start);
      if (!text.empty() && text.back() == L'&') text.pop_back();
    }
  }
  if (!installationId.empty()) {
    if (!text.empty() && text.back() != L'&') text += L'&';
    text += L"mkey2=" + installationId;
  }
  params[L"params"] = text;
}

void WebDownloaderDataImpl::RemoveConfigIdOnlyParams(DownloadArguments& params, const std::wstring& configId) {
  auto it = params.find(L"params");
  if (it == params.end()) return;
  // The whole text has to match, in any letter case: for the id ab12, "CONFIGID=AB12" is dropped,
  // while "configId=ab12&a=1" stays. With an empty id, only a bare "configId=" is dropped.
  if (Lowered(it->second) == Lowered(L"configId=" + configId)) params.erase(it);
}

void WebDownloaderDataImpl::SaveParamsFileAndOpen() {
  const std::wstring folder = sources.moduleDir ? sources.moduleDir() : std::wstring();
  if (folder.empty()) return;
  const std::wstring path = folder + L"\\" + kParamsFileName;

  nlohmann::json document = nlohmann::json::object();
  document["current"] = PlainObject(CurrentDownloadParams());
  document["installationID"] = winsim::ToUtf8(sources.installationId ? sources.installationId() : std::wstring());
  // Waits for the location's answer, so the file shows the origin set with the country merged.
  document["origin"] = PlainObject(OriginDownloadParams());
  const std::string text = document.dump(2);

  try {
    if (winsim::filesystem::exists(path)) winsim::filesystem::remove(path);
    winsim::filesystem::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file) {
      LOG_RECORD(Log::Level::Error, L"inst") << "Cannot write " << path;
      return;
    }
    file << text;
    // Closing flushes the buffer, so a write error such as a full disk may show only now. Without
    // the check that follows, an incomplete file would be opened for the user.
    file.close();
    if (file.fail()) {
      LOG_RECORD(Log::Level::Error, L"inst") << "Cannot write " << path;
      return;
    }
  } catch (const std::exception& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << e.what();
    return;
  }
  // Reached only after a complete write; the shell picks the program registered for the file type.
  ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace VeldInstaller
