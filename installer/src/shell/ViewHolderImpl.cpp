/*
 * Steers a run with a window from its start to its release: the command line decides the road, and
 * page views are made on demand and swapped in the main frame. HInstance prepares the process
 * once; Init then tries the roads without a window, builds the frame and lets DefaultShow choose
 * the first page. A user's installation goes through GoInstall, the offer step and DoInstall,
 * while module requests and updates enter beside them and end in the same install view or an
 * AutoUpdater. Worker threads use the same holder, so its pointers are swapped atomically and page
 * changes are ordered by locks.
 */
#include "ViewHolderImpl.h"

#include "Updater.h"

#include "CloseView.h"
#include "CustomOptionsView.h"
#include "DetailErrorView.h"
#include "DiskView.h"
#include "IRevorWrapper.h"
#include "InstallerTrayView.h"
#include "InterruptedView.h"
#include "OptionalOfferConsentView.h"
#include "ProxyView.h"
#include "RevorNextOfferView.h"
#include "UpdateInstallerView.h"
#include "Updater.h"
#include "WelcomeView.h"

#include "AutoUpdater.h"
#include "CheckSignature.h"
#include "CommandLineArgs.h"
#include "CommonErrorPopup.h"
#include "DllStorage.h"
#include "ErrorCodeToText.h"
#include "ExtraMode.h"
#include "FSUtilBase.h"
#include "FileSystemStorage.h"
#include "GeoIpDetector.h"
#include "GetTextLocalizer.h"
#include "HttpErrors.h"
#include "IHtmlLocalizer.h"
#include "IInstallerSettings.h"
#include "IUpdater.h"
#include "InstallView.h"
#include "InstallableModules.h"
#include "InstallerExitCode.h"
#include "InstallerSettingsImpl.h"
#include "Log.h"
#include "MainFrame.h"
#include "MainFramePopups.h"
#include "ModifyCompletedView.h"
#include "ModifyProgressView.h"
#include "MsiPackageQueries.h"
#include "MsiProduct.h"
#include "OSVersion.h"
#include "OptionsHelpers.h"
#include "OptionsImpl.h"
#include "PackageFinderImpl.h"
#include "ProcUtil.h"
#include "ProgramsAndFeaturesManager.h"
#include "QuietUninstall.h"
#include "RegistryWrapper.h"
#include "RepairCompletedView.h"
#include "RepairProgressView.h"
#include "RunTrayApp.h"
#include "RunningAppChecker.h"
#include "Scheduler.h"
#include "StatImpl.h"
#include "UninstallCompletedView.h"
#include "UninstallOfferView.h"
#include "UninstallProgressView.h"
#include "UninstallStartView.h"
#include "UninstallWelcomeView.h"
#include "WebDownloader.h"

#include <winsim/strings.h>
#include <winsim/windows.h>

#include <cstdlib>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/replace.hpp>

#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace VeldInstaller {

using Options::ExtraMode_t;

namespace {

// Each flag turns false at the first call of its own method (InstallModule, InstallModules) that
// names a known module. Later calls are handed to the install view's presenter, to be downloaded
// after the work already begun. A refused request returns before the exchange and leaves the flag
// as it was.
std::atomic<bool> firstInstallModule{true};
std::atomic<bool> firstInstallModules{true};

Options::IOptions& Opts() { return Options::OptionsImpl::Instance(); }

using ViewFactory = std::function<std::shared_ptr<GuiFramework::HtmlFrameView>(const std::wstring&,
                                                                              const GuiFramework::ViewContext&)>;

// Wraps a view class in the common factory signature, so that the table below can hold makers
// instead of views. Nothing is built until CreateView calls the entry of the wanted page.
template <class View>
ViewFactory Make() {
  return [](const std::wstring& page, const GuiFramework::ViewContext& context) {
    return std::make_shared<View>(page, context);
  };
}

// The page views by file name, in the order they are matched. Pages whose own view is not part
// of this build are shown as plain frames.
const std::vector<std::pair<std::string, ViewFactory>>& PageViews() {
  // Built at the first call and then kept. The names are compared exactly, and ShowView tests some
  // of the same strings, so spellings such as "modifing.htm" and "modyfing-finished.htm" must
  // change everywhere or nowhere. The welcome page has no row, because CreateMainFrame makes it
  // itself.
  static const std::vector<std::pair<std::string, ViewFactory>> table = {
      {"proxy.htm", Make<ProxyView>()},
      {"error-details.html", Make<DetailErrorView>()},
      {"close-applications.htm", Make<CloseView>()},
      {"interrupted.htm", Make<InterruptedView>()},
      {"free-disk-space.htm", Make<DiskView>()},
      {"custom-setup.htm", Make<CustomOptionsView>()},
      {"removing-finished.htm", Make<UninstallCompletedView>()},
      {"modyfing-finished.htm", Make<ModifyCompletedView>()},
      {"repairing-finished.htm", Make<RepairCompletedView>()},
      {"removing-start.htm", Make<UninstallStartView>()},
      {"removing.htm", Make<UninstallProgressView>()},
      {"modifing.htm", Make<ModifyProgressView>()},
      {"repairing.htm", Make<RepairProgressView>()},
      {"uninstall-welcome.htm", Make<UninstallWelcomeView>()},
      {"popup-silent.htm", Make<InstallView>()},
      {"splash.htm", Make<UpdateInstallerView>()},
      {"uninstall-offer.htm", Make<UninstallOfferView>()},
      {"optional-offer-consent.htm", Make<OptionalOfferConsentView>()},
      {"revor-next-offer.htm", Make<RevorNextOfferView>()},
  };
  return table;
}

ViewFactory WelcomeFactory() { return Make<WelcomeView>(); }

// Null when the table has no entry 1; callers then leave out what depends on the main module's
// installation.
const ModuleInfo* MainModule() {
  auto it = InstallableModules.find(1);
  return it == InstallableModules.end() ? nullptr : &it->second;
}

// A decimal number, or nothing for an empty value or one that is not a number.
bool ParseNumber(const std::wstring& text, int& out) {
  if (text.empty()) return false;
  try {
    size_t used = 0;
    // stoi stops at the first character that is no digit, and used tells how far it came: "12abc"
    // gives used 2 against a size of 5 and is refused. By then out already holds 12, so a caller
    // must not use it after false; DefaultShow sets its mode back to 0. A number too large for int
    // throws and is refused by the handler.
    out = std::stoi(text, &used, 10);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

// The two ends are treated independently: "abc with only a leading quote still becomes abc. A
// value that is a single quote is emptied by the first line, which is why the second tests for
// empty again before it calls back().
std::wstring StripQuotes(std::wstring value) {
  if (!value.empty() && value.front() == L'"') value.erase(0, 1);
  if (!value.empty() && value.back() == L'"') value.pop_back();
  return value;
}

// One host application and the features of the main module that plug into it. An empty x86Feature
// means that there is no separate feature name to ask for; hostKind is what RunningAppChecker is
// asked about.
struct IntegrationRow {
  const wchar_t* feature;
  const wchar_t* x86Feature;
  int hostKind;
};

const IntegrationRow kIntegration[] = {
    {L"outlook_feature", L"outlook_feature_x86", PluginHostApp::Outlook},
    {L"word_feature", L"word_feature_x86", PluginHostApp::Word},
    {L"excel_feature", L"excel_feature_x86", PluginHostApp::Excel},
    {L"powerpoint_feature", L"powerpoint_feature_x86", PluginHostApp::PowerPoint},
    {L"publisher_feature", L"publisher_feature_x86", PluginHostApp::Publisher},
    {L"firefox_feature", L"", PluginHostApp::Firefox},
    {L"ie_feature", L"ie_feature_x86", PluginHostApp::IExplore},
};

// A running host matters only when the product has the feature that plugs into it, so the features
// are looked up first and the running programs afterwards. The empty x86 name is skipped rather
// than looked up.
bool IsFeatureHostRunning(const std::wstring& feature, const std::wstring& x86Feature, const MsiProduct& product,
                          int kind) {
  if (product.HasFeature(feature) || (!x86Feature.empty() && product.HasFeature(x86Feature)))
    return RunningAppChecker::IsPluginHostRunning(kind);
  return false;
}

// Ends at the first running host. withX86 is true for the 64-bit product, which may carry a second
// feature for 32-bit hosts; the 32-bit product is asked for the main names alone.
bool IsIntegrationHostRunning(const MsiProduct& product, bool withX86) {
  for (const auto& row : kIntegration)
    if (IsFeatureHostRunning(row.feature, withX86 ? row.x86Feature : L"", product, row.hostKind)) return true;
  return false;
}

// The features of the installed main module that a list asks for ("convert", "create"), as
// one item of the list names them (its case kept).
uint32_t FeatureOfListItem(const std::string& item, const MsiProduct& product) {
  Options::IOptions& options = Opts();
  // Zero adds nothing when the caller combines the bits. It is the answer for an item that does
  // not belong to the main module and for a feature the installed product already has.
  if (options.FindParentModule(item) != "main" || product.HasFeature(winsim::FromUtf8(item))) return 0;
  if (item == "create") return options.GetAvailableFeaturesOfCreateModule();
  if (item == "convert") return 0x400000;
  return 0;
}

// A list that names features of the installed main module adds them to the run's main features.
void AddRequestedMainFeatures(const std::string& list, uint32_t outOfDate) {
  const ModuleInfo* main = MainModule();
  if (!main) return;
  MsiProduct product(ProcUtil::Is64BitWindows() ? main->upgradeCodeX64 : main->upgradeCodeX86, true);
  Options::IOptions& options = Opts();
  const uint32_t before = options.GetMainModuleFeatures();
  uint32_t features = before;
  std::istringstream lines(list);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at blanks and commas. In "convert, create" the first item ends at 7, the next search
    // starts at 8 and finds the blank there, giving an empty item that is skipped, and the last
    // runs from 9 to the end. The test is <= because a trailing separator leaves start equal to
    // the size, which substr still accepts.
    size_t start = 0;
    while (start <= line.size()) {
      const size_t end = line.find_first_of(" ,", start);
      const std::string item = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!item.empty()) features |= FeatureOfListItem(item, product);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  if (features == before) return;
  options.SetMainModuleFeatures(features);
  if (!(outOfDate & 1)) options.SetApplyMainFeatures(true);
}

// The refusal of a run while another holds the update mutex.
void RefuseAlreadyRunning() {
  LOG_RECORD(Log::Level::Warning, L"inst") << "Update already run, exit";
  StatImpl& stat = StatImpl::Instance();
  // A mode already chosen by the run stays in the statistics; only a run refused before it had one
  // gets this mode.
  if (stat.GetInstallerMode() == 0) stat.SetInstallerMode(17);
  stat.SetInstallerError(L"Update already is in progress", InstallerAlreadyLaunched);
}

}  // namespace

// Tells whether a program is open that holds the product's files: the application itself, its
// creator, or a host of an installed plug-in. On 64-bit Windows either package may be installed,
// so both upgrade codes are tried; an empty product code means that this one is absent. It runs on
// the background check's thread and on the result ShowView may send the user to
// close-applications.htm.
bool HasBlockingApplications() {
  if (RunningAppChecker::IsAppRunning()) return true;
  if (RunningAppChecker::IsPluginHostRunning(PluginHostApp::CreatorApp)) return true;
  const ModuleInfo* main = MainModule();
  if (!main) return false;
  if (ProcUtil::Is64BitWindows()) {
    MsiProduct product(main->upgradeCodeX64, true);
    if (!product.GetProductCode().empty() && IsIntegrationHostRunning(product, true)) return true;
  }
  MsiProduct product(main->upgradeCodeX86, true);
  return !product.GetProductCode().empty() && IsIntegrationHostRunning(product, false);
}

namespace {

std::once_flag signatureStarted;
std::mutex signatureLock;  // the result's slot, which the end of the run reads from another thread
std::shared_future<bool> signatureResult;

// The check reads and hashes the whole program file. Started as soon as the run is known to ask
// for it, it runs beside the making of the window rather than before the first page.
void StartSignatureCheck() {
  // call_once makes later callers wait until the first has stored the result. IsSignatureValid and
  // Init may therefore read signatureResult without the lock after calling this; a thread that did
  // not call it needs the lock.
  std::call_once(signatureStarted, [] {
    const std::wstring path = FSUtilBase::GetModuleFilePath();
    std::shared_future<bool> result;
    try {
      // The async policy is stated because the default one may put the work off until somebody
      // asks for the result, and nothing would then be gained by starting early. The future is
      // shared because several places read the same verdict. An exception of the check is kept in
      // it and thrown again by get.
      result = std::async(std::launch::async, [path] { return CheckSignature(path, L""); }).share();
    } catch (const std::system_error&) {
      std::promise<bool> checked;  // no thread to be had: the check runs here
      checked.set_value(CheckSignature(path, L""));
      result = checked.get_future().share();
    }
    std::lock_guard<std::mutex> guard(signatureLock);
    signatureResult = result;
  });
}

}  // namespace

// Copies the future under the lock and waits outside it, so that a check being stored meanwhile is
// not blocked. A run that never started the check has an invalid future, on which wait must not be
// called. Since wait does not throw the check's own exception, shutting down is not disturbed by
// it.
void WaitForSignatureCheck() {
  std::shared_future<bool> result;
  {
    std::lock_guard<std::mutex> guard(signatureLock);
    result = signatureResult;
  }
  if (result.valid()) result.wait();
}

// Blocks until the verdict is there, starting the check when Init has not. After a bad verdict it
// records the error, tells the user and shows the interrupted page; setting the run's result is
// left to the caller, as DefaultShow does. Reading a shared future does not use it up, so Init may
// have asked before.
bool IsSignatureValid() {
  const std::wstring path = FSUtilBase::GetModuleFilePath();
  LOG_RECORD(Log::Level::Debug, L"inst") << L"CheckSignature " << path;
  StartSignatureCheck();
  const bool valid = signatureResult.get();
  if (valid) return true;
  StatImpl& stat = StatImpl::Instance();
  if (stat.GetInstallerMode() == 0) stat.SetInstallerMode(17);
  stat.SetInstallerError(L"The installation process was interrupted. Installer signature is invalid.", InstallerBadSign);
  ShowCommonErrorPopup(ErrorCodeToText(16201), false, true);
  ViewHolderImpl::Instance().ShowView("interrupted.htm", true);
  return false;
}

namespace {

// Kept apart from the once flag so that Existing, Release and the exit handler can look for the
// holder without making one.
std::atomic<ViewHolderImpl*> holderInstance{nullptr};
std::once_flag holderMade;

}  // namespace

ViewHolderImpl& ViewHolderImpl::Instance() {
  std::call_once(holderMade, [] { holderInstance.store(new ViewHolderImpl()); });
  return *holderInstance.load();
}

ViewHolderImpl* ViewHolderImpl::Existing() { return holderInstance.load(); }

void ViewHolderImpl::Release() {
  // A run that never made the holder (the quiet road) has nothing to release.
  ViewHolderImpl* made = holderInstance.load();
  if (!made) return;
  ViewHolderImpl& holder = *made;
  // The order of the tests matters: a holder whose Init has not finished returns before released_
  // is set, so a later call can still do the work. After that the exchange lets one caller through
  // and turns the others away.
  if (!holder.initialized_.load() || holder.released_.exchange(true)) return;
  // Worker threads may still ask for the holder while the views stop them: it stays, empty,
  // and tells them it is no longer alive.
  holder.initialized_.store(false);
  // Other threads read these pointers with std::atomic_load, as GetMainFrame does. A plain
  // assignment could race with a reader that is just copying the pointer.
  std::atomic_store(&holder.m_AutoUpdater, std::shared_ptr<AutoUpdater>());
  {
    std::lock_guard<std::mutex> guard(holder.checkLock_);
    if (holder.backgroundCheck_.joinable()) holder.backgroundCheck_.join();
  }
  std::shared_ptr<InstallView> install = std::atomic_load(&holder.m_InstallView);
  std::atomic_store(&holder.m_InstallView, std::shared_ptr<InstallView>());
  install.reset();
  {
    std::lock_guard<std::mutex> guard(holder.pageLock_);
    holder.pages_.clear();
  }
  std::atomic_store(&holder.m_MainFrame, std::shared_ptr<MainFrame>());
  std::atomic_store(&holder.trayView_, std::shared_ptr<GuiFramework::TrayView>());
  std::atomic_store(&holder.frameOverride_, std::shared_ptr<IMainFarme>());
}

// The instance may be set more than once, but the preparation belongs to the process and runs with
// the first call.
void ViewHolderImpl::HInstance(HINSTANCE instance) {
  HtmlViewHolder::HInstance(instance);
  static std::once_flag prepared;
  std::call_once(prepared, [this] { Prepare(); });
}

// Makes the settings that must stand before the first window exists, above all the DPI awareness,
// and starts the slow look at the installed packages. A run that registers or unregisters the
// server leaves at once, since it needs none of this.
void ViewHolderImpl::Prepare() {
  CommandLineArgs& args = CommandLineArgs::Instance();
  if (args.HasSwitch(L"/regserver") || args.HasSwitch(L"/unregserver")) return;
  // Per-monitor awareness where the system has it; a missing library or export is skipped.
  if (WinCommon::OSVersion::Instance().GetId() > WinCommon::OSVersion::OSWin7) {
    if (HMODULE shcore = LoadLibraryW(L"Shcore.dll")) {
      using SetAwareness = HRESULT(WINAPI*)(int);
      if (auto set = reinterpret_cast<SetAwareness>(GetProcAddress(shcore, "SetProcessDpiAwareness"))) {
        // Any answer but S_OK, such as the refusal Windows gives when the awareness is already
        // fixed, is only logged, and the run goes on with what is in force.
        HRESULT hr = set(2);
        LOG_RECORD(Log::Level::Debug, L"inst") << "DPI awareness per monitor " << (hr == S_OK ? "set" : "refused");
      }
      FreeLibrary(shcore);
    }
  } else if (HMODULE user = GetModuleHandleW(L"User32.dll")) {
    using SetAware = BOOL(WINAPI*)();
    if (auto set = reinterpret_cast<SetAware>(GetProcAddress(user, "SetProcessDPIAware"))) {
      BOOL done = set();
      LOG_RECORD(Log::Level::Debug, L"inst") << "DPI awareness of the system " << (done ? "set" : "refused");
    }
  }
  // Page scripts may evaluate only: no files, sockets or system information.
  SciterSetOption(nullptr, SCITER_SET_SCRIPT_RUNTIME_FEATURES, 4);
  SciterSetOption(nullptr, 420, 1);
  // A COM server and an application update run long after the last page run: their location is
  // looked up anew rather than taken from an old cache.
  if (args.HasSwitch(L"-Embedding") || (args.HasSwitch(L"/app-update") && !args.HasSwitch(L"/update"))) {
    GeoIpDetector::ClearLocationInfo();
    GeoIpDetector::Detect();
    GeoIpDetector::SaveLocationInfoCache();
  }
  // Started this early because DefaultShow waits for its end before it chooses between the
  // maintenance page and the update. An installer update skips it, and without the main module
  // there is nothing to look at.
  if (!args.HasSwitch(L"/installer-update") && IsMainModuleInstalled()) Opts().StartProcessingMSIs();
}

// The check's thread writes to appsRunning_, a member of this object, and must have ended before
// the members go.
ViewHolderImpl::~ViewHolderImpl() {
  std::lock_guard<std::mutex> guard(checkLock_);
  if (backgroundCheck_.joinable()) backgroundCheck_.join();
}

void ViewHolderImpl::InitContext() { InitContext(GetHInstance()); }

// Does its work once, until ForgetContext clears the flag. context_ is copied before the texts are
// loaded, but both copies point to the same localizer, so the loading reaches the stored one too.
// The flag is set last: whoever sees it true finds the context filled.
void ViewHolderImpl::InitContext(HINSTANCE instance) {
  if (contextReady_.load()) return;
  HtmlViewHolder::Init();
  GuiFramework::ViewContext context;
  context.instance = instance;
  context.guiLoop = GetGuiLoop();
  context.storage = GetStorage(instance);
  context.icon = LoadIconW(instance, MAKEINTRESOURCEW(501));
  context.localizer = std::make_shared<GuiFramework::GetTextLocalization::Localizer>();
  context.htmlLocalizer = GuiFramework::CustomHtmlLocalizer::Create();
  context_ = context;
  if (!context.localizer->IsLoaded()) {
    context.localizer->Load(context.storage);
    context.localizer->SetLocaleId(GetUiLanguage());
  }
  contextReady_.store(true);
}

// The registry value is read while storage_ is empty; afterwards the first choice stays until
// ForgetContext drops it. A folder named there takes the place of the module's own resources, so
// pages can be served from plain files.
std::shared_ptr<GuiFramework::IStorage> ViewHolderImpl::GetStorage(HINSTANCE instance) {
  if (storage_) return storage_;
  std::wstring folder;
  RegistryWrapper::LoadStringW(HKEY_LOCAL_MACHINE, GetProductRegistryKey(), L"Use filesystem resources storage", folder);
  if (!folder.empty()) {
    LOG_RECORD(Log::Level::Debug, L"inst") << L"base dir: " << folder;
    auto files = std::make_shared<GuiFramework::FileSystemStorage>();
    files->SetBaseDir(folder);
    storage_ = files;
  } else {
    storage_ = std::make_shared<CustomDllStorage>(instance);
  }
  return storage_;
}

GuiFramework::ViewContext ViewHolderImpl::GetContext() const { return context_; }

bool ViewHolderImpl::ShouldInitStatistics() const {
  CommandLineArgs& args = CommandLineArgs::Instance();
  if (args.HasSwitch(L"/check-updates")) return false;
  // The last step of an installer's self-update is no run of its own and is not counted, unless it
  // goes on to real work. With /modify beside it the answer is true, with none of the four
  // switches it is false.
  if (args.HasSwitch(L"/installer-update") && args.GetValue(L"/update") == L"finish")
    return args.HasSwitch(L"/app-update") || args.HasSwitch(L"/modify") || args.HasSwitch(L"/uninstall") ||
           args.HasSwitch(L"/install-modules");
  return true;
}

void ViewHolderImpl::Init() {
  // The first page's road checks the program's signature unless the system is too old for it.
  const bool supported = WinCommon::OSVersion::Instance().GetId() >= WinCommon::OSVersion::OSWinServer2008R2;
  if (supported) StartSignatureCheck();
  // The roads without a window come after the system and signature rules: on an old Windows, or
  // from a copy whose signature is broken, nothing is removed or handed on. Those runs take the
  // window's road, whose first page refuses them. Only they wait here for the check.
  const bool windowless = IsWindowlessSelfUpdate(CommandLineArgs::Instance()) || QuietUninstall::IsRequested();
  // The order of the conditions protects get: on an unsupported system the check was not started
  // and the future is not valid.
  if (windowless && supported && signatureResult.get()) {
    if (ContinueSelfUpdate()) {
      // Set although there is no window, because Release passes over a holder that is not marked
      // as initialized. The quit message waits in the thread's queue and ends the message loop as
      // soon as it runs.
      initialized_.store(true);
      PostQuitMessage(0);
      return;
    }
    if (QuietUninstall::IsRequested()) {
      // The quiet removal shows no page: it runs without a window and ends the loop itself.
      initialized_.store(true);
      QuietUninstall::Start();
      return;
    }
  }
  InitContext(GetHInstance());
  if (ShouldInitStatistics()) {
    LOG_RECORD(Log::Level::Debug, L"inst") << "init statistics ...";
    StatImpl::Instance().InitStatistics(0, CommandLineArgs::Instance().GetArguments());
  }
  if (const ModuleInfo* main = MainModule()) {
    bool installed = IsProductInstalled(main->upgradeCodeX86);
    if (!installed && ProcUtil::Is64BitWindows()) installed = IsProductInstalled(main->upgradeCodeX64);
    // True when neither package of the main module is installed. ShowView and DoInstall then leave
    // out the question about running applications, since no installed files can be in use.
    freshInstallation_.store(!installed);
  }
  std::shared_ptr<GuiFramework::TrayView> tray = std::make_shared<InstallerTrayView>(context_);
  tray->SetIconId(501);
  tray->SetShown(false);
  std::atomic_store(&trayView_, tray);
  // Started before the window is built, so that the look at the running programs goes on beside
  // it. ShowView and DoInstall wait for the answer when they need it.
  StartBackgroundCheck();
  SetLanguage(GetUiLanguage());
  CreateMainFrame();
  auto frame = GetMainFrameView();
  // Hands over the views made before this point, which CreateMainFrame put in the map. CreateView
  // adds later ones to the frame itself.
  for (auto& entry : pages_) frame->AddView(1, entry.second);
  frame->InitializeComplete();
  ProgramsAndFeaturesManager::SetDisplayVersion(true);
  // Set before the first page is chosen, so that a run which DefaultShow refuses or closes is
  // still released. False from DefaultShow also ends this method: such a run prepares no offer.
  initialized_.store(true);
  if (!DefaultShow()) return;
  // The page is painted now: the partner's SDK below loads on this thread before its queue runs.
  if (auto shown = GetMainFrameView()) UpdateWindow(shown->GetHwnd());
  LOG_RECORD(Log::Level::Debug, L"inst") << "Processing MSIs ...";
  PackageFinderImpl::Instance().ProcessingMSIs();
  // Only a machine without the main module gets the offer prepared here. GoInstallOfferStep tests
  // the same flag bit before it shows the consent page, so the two must change together.
  if (!IsMainModuleInstalled() && (InstallerSettingsImpl::Instance().GetShowFlags() & 8) != 0) {
    LOG_RECORD(Log::Level::Debug, L"inst") << "Init Offer ...";
    GetRevorWrapper().InitializeOffer();
  }
}

void ViewHolderImpl::CreateMainFrame() {
  auto frame = std::make_shared<MainFrame>(L"ui/main.htm", context_);
  std::atomic_store(&m_MainFrame, frame);
  // The one page made ahead. CreateView has no row for it, so after ForgetWindowAndPages it comes
  // back only with a new CreateMainFrame.
  pages_["welcome.htm"] = WelcomeFactory()(L"welcome.htm", context_);
}

// A frame set through SetMainFrame goes before the real window. The result for the real one shares
// its ownership while pointing to the interface, so the window lives as long as the caller holds
// it. Null is a normal answer for runs without a window and has to be tested. GetMainFrameView
// ignores the replacement, as only the real window can hold views.
std::shared_ptr<IMainFarme> ViewHolderImpl::GetMainFrame() const {
  if (auto override = std::atomic_load(&frameOverride_)) return override;
  auto frame = std::atomic_load(&m_MainFrame);
  return frame ? std::shared_ptr<IMainFarme>(frame, static_cast<IMainFarme*>(frame.get())) : nullptr;
}

std::shared_ptr<MainFrame> ViewHolderImpl::GetMainFrameView() const { return std::atomic_load(&m_MainFrame); }

void ViewHolderImpl::SetMainFrame(std::shared_ptr<IMainFarme> frame) { std::atomic_store(&frameOverride_, frame); }

// Makes the view named by the table and adds it to the window if there is one; a name without a
// row changes nothing, which ShowView notices by searching the map again. It must not lock
// pageLock_: ShowView calls it with that lock held, and a std::mutex cannot be locked twice by one
// thread.
void ViewHolderImpl::CreateView(const std::string& page) {
  for (const auto& row : PageViews()) {
    if (row.first != page) continue;
    auto view = row.second(winsim::FromUtf8(page), context_);
    pages_[page] = view;
    auto frame = GetMainFrameView();
    if (page == "popup-silent.htm") {
      // The cast is valid because the table's row for this page makes an InstallView. The view
      // gets a pointer of its own, as the installing steps use it without showing its page.
      auto install = std::static_pointer_cast<InstallView>(view);
      std::atomic_store(&m_InstallView, install);
      if (frame) frame->SetInstallView(install);
    }
    if (!frame) return;
    frame->AddView(1, view);
    frame->Select("#frame-holder-1").Update(true);
    return;
  }
}

void ViewHolderImpl::ForgetWindowAndPages() {
  std::map<std::string, std::shared_ptr<GuiFramework::HtmlFrameView>> pages;
  std::shared_ptr<MainFrame> frame;
  {
    // The same order as in ShowView, showLock_ before pageLock_. Taking them the other way round
    // could leave two threads waiting for each other.
    std::lock_guard<std::recursive_mutex> whole(showLock_);
    std::lock_guard<std::mutex> guard(pageLock_);
    pages.swap(pages_);
    currentPage_.clear();
    previousPage_.clear();
    diverted_ = false;
    std::atomic_store(&m_InstallView, std::shared_ptr<InstallView>());
    frame = std::atomic_exchange(&m_MainFrame, std::shared_ptr<MainFrame>());
  }
  // The views go outside the locks: their handlers may ask the holder on the way.
}

void ViewHolderImpl::ForgetContext() {
  // With the flag down the next InitContext builds everything anew, and with storage_ empty it
  // also reads the registry value for the resource folder again.
  contextReady_.store(false);
  context_ = GuiFramework::ViewContext();
  storage_.reset();
}

// Does not make a missing page but answers null. The shared pointer keeps the view alive for the
// caller after the lock is gone, even if the holder forgets its pages meanwhile.
std::shared_ptr<GuiFramework::HtmlFrameView> ViewHolderImpl::FindView(const std::string& page) const {
  std::lock_guard<std::mutex> guard(pageLock_);
  auto it = pages_.find(page);
  return it == pages_.end() ? nullptr : it->second;
}

void ViewHolderImpl::ShowView(const std::string& page, bool checkRunning) {
  LOG_RECORD(Log::Level::Debug, L"inst") << "Show View " << page;
  // Whole calls, one after the other. The pages' own show and hide handlers run inside the call,
  // on the window's thread, and may ask for the current page or show another one.
  std::lock_guard<std::recursive_mutex> whole(showLock_);
  // A lock that can be let go early: it covers the choice of the page and is released before the
  // window is touched, since the pages' handlers may call GetCurrentPage, which takes it again.
  std::unique_lock<std::mutex> guard(pageLock_);
  auto it = pages_.find(page);
  if (it == pages_.end()) {
    CreateView(page);
    it = pages_.find(page);
    // With a window, an unknown page ends the call and leaves the current page as it was. Without
    // one the name is still recorded below.
    if (it == pages_.end() && GetMainFrameView()) return;
  }
  // The page shown before is kept only once the new page is known.
  if (!diverted_ && page != currentPage_) previousPage_ = currentPage_;
  auto frame = GetMainFrameView();
  if (!frame) {
    // No window (the automatic update's own runs): the page is still the run's current one.
    currentPage_ = page;
    return;
  }
  // Copies of the pointers, so that the views can be hidden after the lock is released, whatever
  // happens to the map by then.
  std::vector<std::shared_ptr<GuiFramework::HtmlFrameView>> others;
  for (auto& entry : pages_)
    if (entry.first != page) others.push_back(entry.second);
  std::shared_ptr<GuiFramework::HtmlFrameView> shown = it->second;
  CommandLineArgs& args = CommandLineArgs::Instance();
  bool check = false;
  // The question is asked only when the caller wants it, outside the COM server's run and when
  // something was already installed. The silent page is left out under /install-modules, because
  // InstallModule and InstallModules look for the running application themselves. The maintenance
  // page asks only after a changed configuration id and with the application running.
  if (checkRunning && !embedding_ && !freshInstallation_.load()) {
    check = page == "removing.htm" || page == "modifing.htm" || page == "repairing.htm" ||
            (page == "popup-silent.htm" && args.GetValue(L"/install-modules").empty()) ||
            (page == "uninstall-welcome.htm" && InstallerSettingsImpl::Instance().IsConfigIdChanged() &&
             RunningAppChecker::IsAppRunning());
  }
  std::string roleOf = page;
  // The start-up's answer is old by the time the user starts a removal, a modification or a
  // repair: an application opened since then holds the product's files as well.
  if (check && (page == "removing.htm" || page == "modifing.htm" || page == "repairing.htm"))
    StartBackgroundCheck();
  // This may wait for the check's thread while both locks are held, so HasBlockingApplications
  // must not ask the holder for its pages.
  if (check && WaitForBackgroundCheck()) {
    if (!pages_.count("close-applications.htm")) CreateView("close-applications.htm");
    auto close = pages_.find("close-applications.htm");
    shown = close != pages_.end() ? close->second : nullptr;
    roleOf = "close-applications.htm";
    // Marks that the window shows another page than the one asked for. If removing.htm is asked
    // for on uninstall-welcome.htm and diverted, currentPage_ and previousPage_ both name
    // uninstall-welcome.htm. A later call for removing.htm that is not diverted makes it current
    // and leaves previousPage_ alone.
    diverted_ = true;
  } else {
    diverted_ = false;
    currentPage_ = page;
  }
  const bool diverted = diverted_;
  // Numbers the call, so that a page posted to the window's thread can tell whether it is out of
  // date. If a worker posts its page as 5 and the window's own thread then shows another as 6, the
  // posted one finds 5 against 6 and does nothing.
  const uint64_t generation = ++showGeneration_;
  guard.unlock();
  const std::wstring role = GetPageRole(roleOf);
  // Weak, so that a function still waiting in the window's queue does not keep the window alive
  // after the holder has let it go.
  std::weak_ptr<MainFrame> window = frame;
  auto showInWindow = [window, others, shown, role] {
    auto frame = window.lock();
    if (!frame) return;
    for (auto& view : others) frame->HideView(view);
    frame->SetTopTextRole(role);
    if (shown) frame->ShowView(shown);
  };
  if (frame->IsInvokeRequired()) {
    // A worker's page is shown on the window's thread, unless a later call has shown another
    // page there by then: the window shows the page that the holder names.
    frame->Invoke([this, generation, showInWindow] {
      // This runs later, when the worker's call may long have returned. Holding the lock over the
      // comparison and the showing keeps another ShowView from slipping in between.
      std::lock_guard<std::recursive_mutex> inOrder(showLock_);
      if (showGeneration_ == generation) showInWindow();
    });
  } else {
    showInWindow();
  }
  // Called for its effect on the statistics, its answer is not used. A diverted call reports
  // nothing, since the page asked for was not shown.
  if (!diverted) IsInterruptedPage(page);
}

std::string ViewHolderImpl::GetCurrentPage() const {
  std::lock_guard<std::mutex> guard(pageLock_);
  return currentPage_;
}

std::string ViewHolderImpl::GetPreviousPage() const {
  std::lock_guard<std::mutex> guard(pageLock_);
  return previousPage_;
}

// A page without a row gets an empty role. ShowView hands that on too, in place of the role set
// for the page before.
std::wstring ViewHolderImpl::GetPageRole(const std::string& page) {
  static const std::map<std::string, std::wstring> roles = {
      {"proxy.htm", L"proxy-settings"},
      {"close-applications.htm", L"close-application"},
      {"popup-silent.htm", L"download-and-install"},
      {"error-details.html", L"error-details"},
      {"uninstall-welcome.htm", L"installation-manager"},
      {"custom-setup.htm", L"custom-setup"},
      {"free-disk-space.htm", L"disk-space-requirements"},
  };
  auto it = roles.find(page);
  return it == roles.end() ? std::wstring() : it->second;
}

// Besides answering, records the page in the statistics, except for the interrupted page: there
// the page reached before it stays on record.
bool ViewHolderImpl::IsInterruptedPage(const std::string& page) {
  if (page == "interrupted.htm") return true;
  StatImpl::Instance().SetPageId(page);
  return false;
}

// The localizer is switched first, because GetLanguage reads the identifier back from it. The
// registry and the statistics thus get the identifier of the locale really in use, or "en" when
// there is none, and not the index.
void ViewHolderImpl::SetLanguage(uint8_t index) {
  if (context_.localizer) context_.localizer->SetLocaleId(index);
  RegistryWrapper::SaveString(HKEY_CURRENT_USER, GetProductRegistryKey(), L"locale", GetLanguage());
  StatImpl::Instance().SetLanguage(GetLanguage());
}

std::wstring ViewHolderImpl::GetLanguage() const {
  if (context_.localizer)
    if (auto locale = context_.localizer->GetCurrentLocale()) return locale->GetLangID();
  return L"en";
}

void ViewHolderImpl::HideTrayIcon() {
  auto tray = GetTrayView();
  if (!tray) return;
  if (tray->IsShown()) tray->NotifyIcon(NIM_DELETE);
  tray->SetShown(false);
}

// Swaps the window for the icon; RestoreMainFrame goes the other way. If the tray view or the
// frame is missing, neither is touched, so the window is not hidden without an icon to stand for
// it.
void ViewHolderImpl::ShowTrayIcon() {
  auto tray = GetTrayView();
  auto frame = GetMainFrame();
  if (!tray || !frame) return;
  frame->Show(false);
  tray->SetShown(true);
  tray->NotifyIcon(NIM_ADD);
}

void ViewHolderImpl::SetTrayTooltip(const std::wstring& text) {
  auto tray = GetTrayView();
  if (!tray) return;
  // Both texts are translated already (or, as the tray test's "TEST", no message ids).
  tray->ShowBalloonText(text, L"Tarn PDF Desktop 14" + __getttext_translate(L" Installer"));
}

void ViewHolderImpl::DisableMainFrameClose() {
  if (auto frame = GetMainFrame()) frame->EnableClose(false);
}

void ViewHolderImpl::StartBackgroundCheck() {
  // The holder lives to the end of the process: a check still running then must end before the
  // statics it uses (the registry's among them) are destroyed.
  static std::once_flag registered;
  std::call_once(registered, [] {
    std::atexit([] {
      if (ViewHolderImpl* made = holderInstance.load()) made->WaitForBackgroundCheck();
    });
  });
  std::lock_guard<std::mutex> guard(checkLock_);
  // An earlier check is waited for before its thread object is replaced, so one check runs at a
  // time and the caller may block here until it ends.
  if (backgroundCheck_.joinable()) backgroundCheck_.join();
  backgroundCheck_ = boost::thread([this] { appsRunning_.exchange(HasBlockingApplications()); });
}

// The first call waits for the thread; later ones find nothing to join and return the stored
// answer at once. That answer ages, so a fresh one needs StartBackgroundCheck before. The lock is
// needed because two threads must not join the same thread.
bool ViewHolderImpl::WaitForBackgroundCheck() {
  std::lock_guard<std::mutex> guard(checkLock_);
  if (backgroundCheck_.joinable()) backgroundCheck_.join();
  return appsRunning_.load();
}

// True lets Init go on to the packages and the offer, false ends its work there. The order of the
// tests is the order of precedence: the system and the signature come before anything is done, and
// a self-update's copy is recognised before /app-update, so a command line with both first shows
// the download page. Service errors end in the fatal error popup; other exceptions reach the
// caller.
bool ViewHolderImpl::DefaultShow() {
  CommandLineArgs& args = CommandLineArgs::Instance();
  StatImpl& stat = StatImpl::Instance();
  auto frame = GetMainFrame();
  try {
    WinCommon::OSVersion& os = WinCommon::OSVersion::Instance();
    if (os.GetId() < WinCommon::OSVersion::OSWinServer2008R2) {
      std::wstring text = L"The application can not be run on %1%";
      boost::replace_all(text, L"%1%", os.GetDisplayName());
      stat.SetInstallerError(text, HigherOSReq);
      ShowCommonErrorPopup(InstallerSettingsImpl::Instance().GetProductName() +
                               __getttext_translate(
                                   L" can not be run on this version of Windows. Windows 7 or later is required."),
                           false, false);
      stat.SetCancelEvent("HigherOSReq");
      // Refused, not done: the run ends with the refusal's code.
      runResult_.store(HigherOSReq);
      if (frame) frame->Close();
      return false;
    }
    if (!IsSignatureValid()) {
      runResult_.store(InstallerBadSign);
      return false;
    }
    if (args.HasSwitch(L"-Embedding")) {
      LOG_RECORD(Log::Level::Debug, L"inst") << "-Embedding mode ...";
      // COM starts a local server with this switch. No page is shown, the process waits for its
      // callers, and ShowView leaves out the question about running applications from now on.
      embedding_ = true;
      return false;
    }
    if (args.HasSwitch(L"/update") && args.GetValue(L"/update") != L"finish") {
      // The temporary copy of a self-update: the page of the download does the work.
      if (!TryRunUpdate()) {
        RefuseAlreadyRunning();
        runResult_.store(InstallerAlreadyLaunched);
        if (frame) frame->Close();
        return false;
      }
      ShowView("splash.htm", true);
      return true;
    }
    if (args.HasSwitch(L"/app-update")) {
      if (!TryRunUpdate()) {
        RefuseAlreadyRunning();
        if (frame) frame->Close();
        return false;
      }
      int mode = 0;
      // A missing or malformed number counts as 0, which has none of the automatic bits: Update
      // then shows the welcome page.
      if (!ParseNumber(args.GetValue(L"/app-update"), mode)) mode = 0;
      Update(mode);
      return true;
    }
    const std::wstring modules = args.GetValue(L"/install-modules");
    if (!modules.empty()) {
      if (modules.find(L',') == std::wstring::npos)
        InstallModule(modules);
      else
        InstallModules(winsim::ToUtf8(modules));
      // Either method may have refused the request or found nothing to do, and then neither the
      // window nor the icon is up. The false answer keeps Init from preparing an offer for a run
      // that only adds modules.
      CloseIfNothingShown();
      return false;
    }
    if (args.HasSwitch(L"/modify")) {
      stat.SetInstallerMode(7);
      Opts().SetExtraMode(ExtraMode_t::Modify);
      ShowView("custom-setup.htm", true);
      return true;
    }
    if (args.HasSwitch(L"/uninstall")) {
      if (InstallerSettingsImpl::Instance().IsConfigIdChanged() && RunningAppChecker::IsAppRunning()) RunTrayApp();
      ShowView("uninstall-welcome.htm", true);
      return true;
    }
    const bool installed = IsMainModuleInstalled();
    // Waits for the package scan that Prepare started. True leads to the maintenance page; false,
    // with the product installed, falls through to the welcome page in update mode.
    if (installed && Opts().WaitForProcessingMSIs()) {
      if (InstallerSettingsImpl::Instance().IsConfigIdChanged() && RunningAppChecker::IsAppRunning()) RunTrayApp();
      ShowView("uninstall-welcome.htm", true);
      return true;
    }
    if (installed) {
      RunTrayApp();
      Opts().SetExtraMode(ExtraMode_t::Update);
      updateRun_.store(true);
    } else {
      firstInstallation_.store(true);
    }
    ShowView("welcome.htm", true);
    return true;
  } catch (const http::rest_error& e) {
    ShowInstallationFatalErrorPopup(e.Message(), e.Code());
    return true;
  }
}

}  // namespace VeldInstaller

namespace VeldInstaller {

// True means that the run is finished and Init has only to end the loop; false sends it on to the
// window. The road has two ends: the temporary copy, which carries out the update, and the new
// installer, which notes its version and adds the scheduled check.
bool ViewHolderImpl::ContinueSelfUpdate() {
  const CommandLineArgs& args = CommandLineArgs::Instance();
  // A copy that shows the download page takes the road of the first page instead.
  if (!IsWindowlessSelfUpdate(args)) return false;
  StatImpl& stat = StatImpl::Instance();
  if (args.HasSwitch(L"/update") && args.GetValue(L"/update") != L"finish") {
    // Init starts the statistics only after this road has been tried, so the copy starts them
    // itself and also sends them before it ends.
    stat.InitStatistics(0, args.GetArguments());
    if (!TryRunUpdate()) {
      RefuseAlreadyRunning();
      runResult_.store(InstallerAlreadyLaunched);
    } else {
      UpdateInstallerWithoutUI();
    }
    stat.Send(true);
    return true;
  }
  // The new installer of an installer update. The run ends here, before the first page's road
  // would name the new version.
  ProgramsAndFeaturesManager::SetDisplayVersion(true);
  LOG_RECORD(Log::Level::Info, L"inst") << "Add task check-updates to scheduler ...";
  AddTask();
  return true;
}

// Init asks this before it waits for the signature and ContinueSelfUpdate asks again, so both take
// the same decision. A copy with /update other than "finish" is windowless only when it is quiet;
// otherwise /installer-update alone decides.
bool ViewHolderImpl::IsWindowlessSelfUpdate(const CommandLineArgs& args) {
  if (args.HasSwitch(L"/update") && args.GetValue(L"/update") != L"finish") return IsQuietSelfUpdateCopy(args);
  return args.HasSwitch(L"/installer-update");
}

bool ViewHolderImpl::IsQuietSelfUpdateCopy(const CommandLineArgs& args) {
  // The value of /app-update outweighs /installer-update. With 5 the lower bits give 5 & 3 = 1 and
  // the copy is quiet; with 4 they give 0 and it shows its page, as it does with an empty value. A
  // value that is no number leaves the answer of this line.
  bool quiet = args.HasSwitch(L"/installer-update");
  if (args.HasSwitch(L"/app-update")) {
    // The automatic and the forced application update go on without a page.
    const std::wstring value = args.GetValue(L"/app-update");
    int mode = 0;
    if (value.empty())
      quiet = false;
    else if (ParseNumber(value, mode))
      quiet = (mode & 3) != 0;
  }
  return quiet;
}

// Nothing that the update throws gets out of here. An UpdateError brings its own technical text,
// anything else gets a fixed one, and both are recorded with the same code before
// ContinueAfterRefusedUpdate is given the command line.
void ViewHolderImpl::UpdateInstallerWithoutUI() {
  LOG_RECORD(Log::Level::Debug, L"inst") << "Update Installer Without UI";
  try {
    LOG_RECORD(Log::Level::Debug, L"inst") << "save origin downloader params ...";
    WebDownloader::Instance().SaveOriginDownloaderParams();
    GetUpdater().EndUpdateInstaller();
    runResult_.store(Success);
  } catch (const UpdateError& e) {
    LOG_RECORD(Log::Level::Error, L"inst") << e.Technical();
    StatImpl::Instance().SetInstallerError(e.Technical(), UpdateInstallerFail);
    runResult_.store(UpdateInstallerFail);
    ContinueAfterRefusedUpdate(CommandLineArgs::Instance());
  } catch (...) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Update installer error.";
    StatImpl::Instance().SetInstallerError(L"Update installer error.", UpdateInstallerFail);
    runResult_.store(UpdateInstallerFail);
    ContinueAfterRefusedUpdate(CommandLineArgs::Instance());
  }
}

// The page's name serves the log alone. Without a main frame nothing is posted and no installation
// begins.
void ViewHolderImpl::GoInstall(const std::string& fromPage) {
  LOG_RECORD(Log::Level::Debug, L"inst") << "Go Install, from page: " << fromPage;
  // After the calling page's handler has returned.
  if (auto frame = GetMainFrame()) frame->Invoke([this] { GoInstallOfferStep(); });
}

void ViewHolderImpl::GoInstallOfferStep() {
  const bool offer = (InstallerSettingsImpl::Instance().GetShowFlags() & 8) != 0;
  LOG_RECORD(Log::Level::Debug, L"inst") << "showRevorNextOffer:" << (offer ? 1 : 0);
  if (offer) {
    IRevorWrapper& wrapper = GetRevorWrapper();
    wrapper.LoadOffers();
    const bool eligible = wrapper.IsEligibleOffer();
    LOG_RECORD(Log::Level::Debug, L"inst") << "isEligibleOffer:" << (eligible ? 1 : 0);
    const bool resolved = wrapper.IsOfferResolved();
    LOG_RECORD(Log::Level::Debug, L"inst") << "isOfferResolved:" << (resolved ? 1 : 0);
    // An offer already answered is not asked about again when this step runs a second time.
    // Without an open offer the installation starts straight away.
    if (eligible && !resolved) {
      LOG_RECORD(Log::Level::Debug, L"inst") << "Show optional-offer-consent.htm";
      ShowView("optional-offer-consent.htm", false);
      return;
    }
  }
  DoInstall(true);
}

void ViewHolderImpl::DoInstall(bool checkRunning) {
  LOG_RECORD(Log::Level::Debug, L"inst") << "Do Install, checkRunning: " << (checkRunning ? "true" : "false");
  try {
    // The user asked for this installation: another process's update (a scheduled check, a
    // self-update's copy) does not stop it.
    if (!TryRunUpdate()) LOG_RECORD(Log::Level::Warning, L"inst") << "Update already run, the installation goes on";
    CommandLineArgs& args = CommandLineArgs::Instance();
    StatImpl& stat = StatImpl::Instance();
    const ExtraMode_t mode = Opts().GetExtraMode();
    // The modes not named here, such as Modify, keep the number that was set when their road was
    // chosen; DefaultShow sets 7 for it.
    if (mode == ExtraMode_t::Update) {
      stat.SetInstallerMode(11);
    } else if (mode == ExtraMode_t::None || mode == ExtraMode_t::Install) {
      if (args.GetValue(L"/installerMode") == L"upgrade") {
        stat.SetInstallerMode(5);
        stat.SetUpgradeInfo(StripQuotes(args.GetValue(L"/prevProduct")), StripQuotes(args.GetValue(L"/prevConfigId")),
                            StripQuotes(args.GetValue(L"/prevInstallationId")),
                            StripQuotes(args.GetValue(L"/prevParams")), L"upgrade");
      } else {
        stat.SetInstallerMode(2);
      }
    }
    // A caller passes false to go on without the question. When an application blocks the
    // installation, this call ends with the closing page and nothing has been started.
    if (!freshInstallation_.load() && checkRunning) {
      if (WaitForBackgroundCheck()) {
        ShowView("close-applications.htm", true);
        return;
      }
    }
    Opts().ReportSelectedOptionsAsync();
    // Must come before GetInstallView is used, since it makes that view when there is none yet.
    ShowSilentPopup();
    if (auto install = GetInstallView()) install->DownloadInstall();
    ShowTrayIcon();
    // The balloon comes last because it runs modally: what stood after it would wait until it
    // closes.
    if (GetTrayView())
      if (auto frame = GetMainFrame()) frame->ShowBalloon(Balloon_t::Progress);
  } catch (const http::rest_error& e) {
    // Stopped before the popup appears, so that the download does not go on behind the message.
    if (auto install = GetInstallView()) install->Stop();
    ShowInstallationFatalErrorPopup(e.Message(), e.Code());
  }
}

// Makes the install view and reports its page to the statistics, but does not bring it into the
// window: currentPage_ and the page on screen stay as they are.
void ViewHolderImpl::ShowSilentPopup() {
  if (!GetInstallView()) CreateView("popup-silent.htm");
  IsInterruptedPage("popup-silent.htm");
}

void ViewHolderImpl::RestoreMainFrame() {
  auto frame = GetMainFrame();
  if (!frame) return;
  HWND balloon = frame->GetBalloonHwnd();
  if (balloon && IsWindow(balloon)) {
    // Posted rather than sent, so that the balloon closes in its own message loop and this call
    // does not wait for it.
    PostMessageW(balloon, WM_CLOSE, 0, 0);
    HideTrayIcon();
  }
  frame->Show(true);
  // Topmost and back again lifts the window above the others without leaving it always on top; the
  // flags keep its size and place.
  SetWindowPos(frame->GetHwnd(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
  SetWindowPos(frame->GetHwnd(), HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
}

bool ViewHolderImpl::RefuseUnknownModules(const std::wstring& request, bool known) {
  if (known) return false;
  // A request that names no module installs nothing: it ends failed, not completed.
  LOG_RECORD(Log::Level::Error, L"inst") << L"Install module fail. No module of the product is named " << request;
  StatImpl::Instance().SetInstallerError(L"Unknown module: " + request, ModuleNotFound);
  runResult_.store(ModuleNotFound);
  return true;
}

// False means that no module has this name. All other ways out return true, also those where
// nothing was started, as when the feature is already there, so the answer does not tell that an
// installation runs.
bool ViewHolderImpl::InstallModule(const std::wstring& name) {
  LOG_RECORD(Log::Level::Info, L"inst") << L"Install module " << name;
  StatImpl::Instance().SetInstallerMode(4);
  Options::IOptions& options = Opts();
  if (RefuseUnknownModules(name, options.FindModuleBit(name) != 0)) return false;
  ShowSilentPopup();
  auto install = GetInstallView();
  if (!firstInstallModule.exchange(false)) {
    LOG_RECORD(Log::Level::Warning, L"inst")
        << L"m_InstallView->GetPresenter()->DownloadModulesWithMainWait (1) ! " << name;
    if (install) install->GetPresenter()->DownloadModulesWithMainWait(options.FindModuleBit(name));
    return true;
  }
  // Cleared before the selection is built below; otherwise modules chosen earlier would be
  // installed along with the requested one.
  options.ResetModulesToInstall();
  HideTrayIcon();
  updateRun_.store(true);
  options.SetExtraMode(ExtraMode_t::InstallModules);
  const std::string key = boost::algorithm::to_lower_copy(winsim::ToUtf8(name));
  const std::string parent = options.FindParentModule(key);
  // A name may be a module or a feature of one. If "convert" has the parent "main", the target is
  // main, and its bit is the one selected when the main module has to be installed first.
  const std::string target = parent.empty() ? key : parent;
  const uint32_t outOfDate = options.GetOutOfDateModules(0xF, false, false, nullptr, false);
  if (!GetMainFrame()) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Install module fail. m_MainFrame doesn't exists";
    return true;
  }
  // Set when the main module is present and only its features change. StartModifyFeatures does
  // that work, while the other road downloads and installs whole modules.
  bool featureRoad = false;
  const ModuleInfo* main = MainModule();
  if (parent == "main" && main) {
    MsiProduct product(ProcUtil::Is64BitWindows() ? main->upgradeCodeX64 : main->upgradeCodeX86, true);
    if (!product.GetProductCode().empty()) {
      if (product.HasFeature(name)) return true;
      uint32_t features = options.GetMainModuleFeatures();
      if (name == L"create") features |= options.GetAvailableFeaturesOfCreateModule();
      if (name == L"convert") features |= 0x400000;
      options.SetMainModuleFeatures(features);
      if (outOfDate & 1) {
        options.SetApplyMainFeatures(true);
        options.SetModulesToInstall(options.GetInstalledModulesCached());
      }
      featureRoad = true;
    }
  }
  if (!featureRoad) {
    // The installed modules stay in the selection and the target is added: 0x1 installed and a
    // target bit of 0x4 give 0x5.
    uint32_t modules = options.GetInstalledModules() | options.GetModulesToInstall() |
                       options.FindModuleBit(winsim::FromUtf8(target));
    options.SetModulesToInstall(modules);
  }
  // Asked only when the installed main module is out of date and its application is open. The
  // window comes back with the closing page, and this call starts no installation.
  if ((options.GetInstalledModulesCached() & 1) && (outOfDate & 1) && RunningAppChecker::IsAppRunning()) {
    options.SetAppWasRunning(true);
    RestoreMainFrame();
    ShowView("close-applications.htm", true);
    return true;
  }
  LOG_RECORD(Log::Level::Debug, L"inst") << L"Install module " << name;
  if (install) {
    if (featureRoad)
      install->StartModifyFeatures();
    else
      install->DownloadInstall();
  }
  ShowTrayIcon();
  if (auto frame = GetMainFrame()) frame->ShowBalloon(Balloon_t::Progress);
  return true;
}

void ViewHolderImpl::InstallModules(const std::string& list) {
  LOG_RECORD(Log::Level::Debug, L"inst") << "Install modules " << list;
  StatImpl::Instance().SetInstallerMode(4);
  Options::IOptions& options = Opts();
  // One known name in the list is enough to go on; a list that yields no bit at all is refused
  // before the view is made.
  if (RefuseUnknownModules(winsim::FromUtf8(list), options.ParseModulesList(boost::algorithm::to_lower_copy(list)) != 0))
    return;
  ShowSilentPopup();
  auto install = GetInstallView();
  if (!firstInstallModules.exchange(false)) {
    LOG_RECORD(Log::Level::Warning, L"inst")
        << "m_InstallView->GetPresenter()->DownloadModulesWithMainWait (2) ! " << list;
    if (install) install->GetPresenter()->DownloadModulesWithMainWait(options.ParseModulesList(list));
    return;
  }
  const std::string lower = boost::algorithm::to_lower_copy(list);
  options.ResetModulesToInstall();
  updateRun_.store(true);
  options.SetExtraMode(ExtraMode_t::InstallModules);
  if (!GetMainFrame()) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Install module fail. m_MainFrame doesn't exists";
    return;
  }
  uint32_t modules = options.GetInstalledModules() | options.GetModulesToInstall();
  const uint32_t requested = options.ParseModulesList(lower);
  const uint32_t installed = options.GetInstalledModulesCached();
  const uint32_t outOfDate = options.GetOutOfDateModules(0xF, false, false, nullptr, false);
  if ((installed & 1) && (outOfDate & 1) && RunningAppChecker::IsAppRunning()) {
    options.SetAppWasRunning(true);
    RestoreMainFrame();
    ShowView("close-applications.htm", true);
    return;
  }
  // Features can be added only to a main module that is already there; if it is missing, its bit
  // in the selection below brings the whole module.
  if ((requested & 1) && (installed & 1)) AddRequestedMainFeatures(list, outOfDate);
  modules |= requested;
  options.SetModulesToInstall(modules);
  LOG_RECORD(Log::Level::Info, L"inst") << "Install modules " << list;
  if (install) install->DownloadInstall();
  ShowTrayIcon();
  if (auto frame = GetMainFrame()) frame->ShowBalloon(Balloon_t::Progress);
}

// A module request can end without a window or an icon. The process would then go on unseen, so
// the frame is closed; a visible window, a shown icon or a frame already closing is left alone.
void ViewHolderImpl::CloseIfNothingShown() {
  auto frame = GetMainFrame();
  if (!frame || frame->IsClosing() || IsWindowVisible(frame->GetHwnd())) return;
  auto tray = GetTrayView();
  if (tray && tray->IsShown()) return;
  frame->Close();
}

void ViewHolderImpl::Update(int mode) {
  StatImpl::Instance().SetInstallerMode(11);
  Options::IOptions& options = Opts();
  if (CommandLineArgs::Instance().HasSwitch(L"/app-was-running")) options.SetAppWasRunning(true);
  // The bits are read on their own. In 5 the 4 asks for the application to be started afterwards
  // and the 1 takes the automatic road. With both 4 and 8 set, as in 12, the later line wins and
  // it is not started.
  if (mode & 4) options.SetRunAppAfterUpdate(true);
  if (mode & 8) options.SetRunAppAfterUpdate(false);
  if (mode & 3) {
    LOG_RECORD(Log::Level::Info, L"inst") << "AutoUpdate application ...";
    AutoUpdate(mode);
    return;
  }
  LOG_RECORD(Log::Level::Info, L"inst") << "Update application ...";
  RunTrayApp();
  // Read before the next line overwrites it: the old value tells whether this process is already
  // installing or updating, in which case the progress is shown instead of a second start.
  const ExtraMode_t previous = options.GetExtraMode();
  options.SetExtraMode(ExtraMode_t::Update);
  updateRun_.store(true);
  HideTrayIcon();
  auto frame = GetMainFrame();
  if (!frame) {
    LOG_RECORD(Log::Level::Error, L"inst") << "Update fail. m_MainFrame doesn't exists";
    // The caller took the mutex for this update, which will not run. Kept, it would hold back
    // other processes for the rest of this one's life.
    ReleaseUpdateMutex();
    return;
  }
  // An update renews what is installed and adds no module.
  options.SetModulesToInstall(options.GetInstalledModulesCached());
  RestoreMainFrame();
  if (previous == ExtraMode_t::Install) {
    LOG_RECORD(Log::Level::Warning, L"inst") << "Update application failed because it is installing now, Show progress ... ";
    frame->ShowBalloon(Balloon_t::Progress);
    // The mutex stays: it tells other processes and the COM server that the installation runs.
    return;
  }
  if (previous == ExtraMode_t::Update || previous == ExtraMode_t::AutoUpdate) {
    LOG_RECORD(Log::Level::Warning, L"inst")
        << (previous == ExtraMode_t::Update ? "Update application failed because it is updating now, Show progress ... "
                                            : "Update application failed because it is auto-updating now, Show progress ... ");
    frame->ShowBalloon(Balloon_t::Progress);
    return;
  }
  LOG_RECORD(Log::Level::Debug, L"inst") << "Show update welcome ...";
  ShowView("welcome.htm", true);
}

}  // namespace VeldInstaller

namespace VeldInstaller {

void ViewHolderImpl::AutoUpdate(int mode) {
  StatImpl::Instance().SetInstallerMode(12);
  auto frame = GetMainFrame();
  // The stored updater is the sign that an automatic update has begun; a second request only
  // brings up its balloon.
  if (GetAutoUpdater()) {
    LOG_RECORD(Log::Level::Warning, L"inst") << "AutoUpdate application is already in progress ... ";
    if (frame) frame->ShowBalloon(Balloon_t::AutoUpdate);
    return;
  }
  LOG_RECORD(Log::Level::Debug, L"inst") << "AutoUpdate application ...";
  auto updater = std::make_shared<AutoUpdater>();
  // Stored before DoWork starts, so that a request arriving during the work finds it and does not
  // begin another.
  std::atomic_store(&m_AutoUpdater, updater);
  Options::IOptions& options = Opts();
  options.SetExtraMode(ExtraMode_t::AutoUpdate);
  updateRun_.store(true);
  // Without a window (the update handed over on the command line) the update runs in the
  // background all the same, and the steps that need the window are left out.
  options.SetModulesToInstall(options.GetInstalledModulesCached());
  LOG_RECORD(Log::Level::Debug, L"inst") << "AutoUpdate application, mode = " << mode;
  if (frame) {
    ShowTrayIcon();
    frame->SetAutoUpdater(updater);
  }
  updater->DoWork();
  // Posted: the balloon runs modally, and a run that starts here, before the message loop, must
  // let its start-up end first.
  if (frame) frame->Invoke([frame] { frame->ShowBalloon(Balloon_t::AutoUpdate); });
}

void ViewHolderImpl::MoveToTray(bool checkApplications) {
  if (auto updater = GetAutoUpdater()) updater->Resume(checkApplications);
  if (auto frame = GetMainFrame()) {
    // Taken away first, so that ShowTrayIcon does not add an icon that is already there. The
    // update has been resumed before this, as the modal balloon would hold it up.
    HideTrayIcon();
    ShowTrayIcon();
    frame->ShowBalloon(Balloon_t::AutoUpdate);
  }
}

}  // namespace VeldInstaller
