/*
 * Builds two sorts of address from the stored download parameters: the URL a module is downloaded
 * from and the web links of the product. The parameters come through IWebDownloaderData; language
 * and identifiers come through IWebLinkContext. A module URL falls back to the build's own base
 * when nothing is stored, while a web link without a base is returned empty. Link kinds also
 * convert to names and back, through two separate tables that must be extended together.
 */
#include "WebDownloader.h"

#include "NetworkBuildSettings.h"
#include "ProcUtil.h"
#include "Request_CheckForUpdates.h"

#include <winsim/strings.h>

#include <map>
#include <stdexcept>

namespace VeldInstaller {
namespace {

// The names of the installable modules by their bits.
const std::map<int, std::wstring>& ModuleNames() {
  static const std::map<int, std::wstring> names = {{1, L"main"}, {2, L"edit"}, {4, L"ocr"}, {8, L"ocr-tess"}};
  return names;
}

const wchar_t kProduct[] = L"tarn-pdf-desktop-14";

}  // namespace

std::string DefaultRedirectBaseUrl() { return NETWORK_DEFAULT_REDIRECT_BASE; }
std::string ContactEmail() { return NETWORK_CONTACT_EMAIL; }

WebDownloader::WebDownloader(std::shared_ptr<IWebDownloaderData> data, std::shared_ptr<IWebLinkContext> context)
    : data_(std::move(data)), context_(std::move(context)) {}

std::string WebDownloader::GetModuleUrl(int moduleBit) const {
  std::string base = winsim::ToUtf8(data_->GetValueByParamName(L"download_link"));
  if (base.empty()) base = DefaultDownloadBaseUrl();
  // The build's link carries no scheme; left so, it would be fetched over plain http.
  if (base.find("://") == std::string::npos) base = "https://" + base;
  if (base.back() != '/') base += '/';
  base += ProcUtil::Is64BitWindows() ? "x64/module/" : "x86/module/";
  // The table holds single bits only, so a combination such as 3 throws here; ask once for each
  // module.
  base += winsim::ToUtf8(ModuleNames().at(moduleBit));
  return base;
}

std::wstring WebDownloader::GetLink(LinkKind kind) const {
  // Held across all the reads below, so that base, parameters and version fit together. The mutex
  // is recursive, so the store's own methods may take it again on this thread.
  std::lock_guard<std::recursive_mutex> lock(data_->Mutex());
  const std::optional<std::wstring> redirector = data_->OriginParam(L"redirector_link");
  // An empty base has no last character to decide the separator: no link, as for a missing one.
  if (!redirector || redirector->empty()) return std::wstring();

  const std::optional<std::wstring> params = data_->OriginParam(L"params");
  const std::wstring P = params ? L"&" + *params : std::wstring();
  const std::wstring L = context_->GetLanguage();
  const std::wstring R = *redirector;
  const std::wstring S = R.back() == L'/' ? L"" : L"/";
  const std::wstring version = data_->GetVersion();
  const std::wstring V = version.empty() ? std::wstring() : L"&version=" + version;
  // A lambda, not a value: it runs only for Thank, Uninstall and UninstallShowMe. Asking for EULA,
  // Privacy or Terms therefore never calls GetOrGenerateInstallationID.
  auto Q = [this] {
    std::wstring q;
    const std::wstring configId = context_->GetConfigId();
    if (!configId.empty()) q += L"&configId=" + configId;
    const std::wstring id = context_->GetOrGenerateInstallationID();
    if (!id.empty()) q += L"&ii=" + id;
    return q;
  };
  const std::wstring head = R + S;
  switch (kind) {
    case Thank: return head + L"install/" + kProduct + L"/?lang=" + L + P + V + Q();
    case Uninstall: return head + L"uninstall/" + kProduct + L"/?lang=" + L + P + V + Q();
    case EULA: return head + L"custom/" + kProduct + L"/?customvalue=eula&lang=" + L + P + V;
    case Privacy: return head + L"privacy/" + kProduct + L"/?lang=" + L + P + V;
    case Terms: return head + L"custom/" + kProduct + L"/?customvalue=online-terms&lang=" + L + P + V;
    case UninstallShowMe:
      return head + L"custom/" + kProduct + L"/?customvalue=uninstall-show-me&lang=" + L + P + V + Q();
    // Join has a name but no address here, so it ends up with Undefined and gives an empty link.
    default: return std::wstring();
  }
}

std::string WebDownloader::LinkKindName(LinkKind kind) {
  switch (kind) {
    case Join: return "Join";
    case Thank: return "Thank";
    case Uninstall: return "Uninstall";
    case EULA: return "EULA";
    case Privacy: return "Privacy";
    case Terms: return "Terms";
    case UninstallShowMe: return "UninstallShowMe";
    default: return "Undefined";
  }
}

// The comparison is exact, case included, and an unknown name gives Undefined. "show-me" is a
// second name for UninstallShowMe, so it does not survive a round trip: LinkKindName returns
// "UninstallShowMe" for it.
LinkKind WebDownloader::LinkKindFromName(const std::wstring& name) {
  static const std::pair<const wchar_t*, LinkKind> names[] = {
      {L"Join", Join},   {L"Thank", Thank}, {L"Uninstall", Uninstall},         {L"EULA", EULA},
      {L"Privacy", Privacy}, {L"Terms", Terms}, {L"UninstallShowMe", UninstallShowMe}, {L"show-me", UninstallShowMe}};
  for (const auto& [text, kind] : names)
    if (name == text) return kind;
  return Undefined;
}

}  // namespace VeldInstaller
