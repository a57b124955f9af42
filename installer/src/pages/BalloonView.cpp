/*
 * Shows a run's progress or outcome in a small window by the taskbar and acts on its buttons. The
 * latest text, its kind and its percentage are process-wide state under one mutex, so a new
 * balloon goes on from what the last one showed. SetCurrentModeLabel turns a progress record into
 * that state and posts UpdateProgressText, which copies it into the page on the window's thread.
 * ShowError raises a flag that makes later progress records be ignored until the user tries again
 * or the state is reset.
 */
#include "BalloonView.h"

#include "AutoUpdater.h"

#include "ExtraMode.h"
#include "GetTextLocalizer.h"
#include "IHtmlLocalizer.h"
#include "InstallView.h"
#include "InstallableModules.h"
#include "InstallerCopyServices.h"
#include "Log.h"
#include "MainFrame.h"
#include "MainFramePopups.h"
#include "OptionsImpl.h"
#include "StatImpl.h"
#include "ViewHolderImpl.h"

#include <winsim/strings.h>

#include <boost/thread/recursive_mutex.hpp>

#include <atomic>
#include <mutex>

namespace VeldInstaller {

using Options::ExtraMode_t;

namespace {

// Shared by every balloon of the process.
std::atomic<bool> BalloonErrorShown{false};
std::wstring BalloonLastText;
// The LabelKind of the last stage stored; it decides whether a later download label may replace
// the text.
int32_t BalloonLastKind = 0;
int BalloonLastPercent = 0;  // of the stage BalloonLastText names, for the bar
// Recursive because OnShow holds it while it calls UpdateProgressText, which takes it again.
boost::recursive_mutex BalloonTextMutex;

enum LabelKind { Other = 0, Downloading = 1, Preparing = 2, Installing = 3, Installed = 4 };
// Which of the record's two percentages goes with the label, if either.
enum Percent { NoPercent, DownloadPercent, InstallPercent };

// A null text leaves the shown text alone. A null updateText means that update runs use the
// ordinary text.
struct Label {
  const char* text;
  const char* updateText;
  Percent percent;
  LabelKind kind;
};

// By progress mode (the record's id); mode 13 is decided by its module.
const Label* LabelOf(uint32_t mode) {
  // The row number is the mode, so the order must follow the record ids: a row inserted in the
  // middle shifts the texts of all modes after it. Mode 14 takes the last row; 15 and above fall
  // back to row 0, which has no text.
  static const Label labels[] = {
      {nullptr, nullptr, NoPercent, Other},
      {"Downloading Main module:", nullptr, DownloadPercent, Downloading},
      {"Downloading Edit and related modules:", nullptr, DownloadPercent, Downloading},
      {"Downloading OCR Edit module:", nullptr, DownloadPercent, Downloading},
      {"Installing Main module:", "Installing update Main module:", InstallPercent, Installing},
      {"Installing Edit and related modules:", "Installing update Edit and related modules:", InstallPercent, Installing},
      {"Installing OCR Edit module:", "Installing update OCR Edit module:", InstallPercent, Installing},
      {"Main module is installed.", nullptr, NoPercent, Installed},
      {"Edit and related modules are installed.", nullptr, NoPercent, Installed},
      {"OCR Edit is installed.", nullptr, NoPercent, Installed},
      {"Downloading OCR Search module:", nullptr, DownloadPercent, Downloading},
      {"Installing OCR Search module:", "Installing update OCR Search module:", InstallPercent, Installing},
      {"OCR Search module is installed.", nullptr, NoPercent, Installed},
      {"Preparing for the Main module installation.", nullptr, NoPercent, Preparing},
      {"Uninstalling previous versions ...", nullptr, NoPercent, Other},
  };
  return mode < sizeof labels / sizeof labels[0] ? &labels[mode] : &labels[0];
}

std::wstring MainModuleName() {
  auto it = InstallableModules.find(1);
  return it == InstallableModules.end() ? std::wstring() : it->second.name;
}

// The caption of the progress balloon names the run's work; the page's own names an installation.
const char* CaptionOf(ExtraMode_t mode) {
  switch (mode) {
    case ExtraMode_t::Repair: return "Repairing Tarn PDF Desktop 14";
    case ExtraMode_t::Modify: return "Modifying Tarn PDF Desktop 14";
    case ExtraMode_t::Remove: return "Removing Tarn PDF Desktop 14";
    case ExtraMode_t::Update:
    case ExtraMode_t::AutoUpdate: return "Updating Tarn PDF Desktop 14";
    // Null tells the constructor to keep the caption that the page brings along.
    default: return nullptr;
  }
}

}  // namespace

BalloonView::BalloonView(const std::wstring& pagePath, Balloon_t type, const GuiFramework::ViewContext& context)
    : BaseHtmlView(pagePath, "Balloon", context), type_(type), path_(pagePath) {
  if (type != Balloon_t::Progress && type != Balloon_t::Failed) return;
  const char* caption = CaptionOf(Options::OptionsImpl::Instance().GetExtraMode());
  if (!caption) return;
  // As a message id, so that a change of language translates it like the page's other texts.
  const cppQuery::ElementSet labels = Select(".caption-label");
  for (HELEMENT he : labels.Elements()) {
    cppQuery::ElementSet label(he);
    label.SetAttribute("token", caption);
    label.SetPlainText(winsim::FromUtf8(caption));
    GuiFramework::CustomHtmlLocalizer::LocalizeElement(context.localizer, he);
  }
}

BalloonView::~BalloonView() = default;

std::wstring BalloonView::LastText() {
  boost::lock_guard<boost::recursive_mutex> guard(BalloonTextMutex);
  return BalloonLastText;
}

bool BalloonView::IsErrorShown() { return BalloonErrorShown.load(); }

void BalloonView::ResetSharedState() {
  boost::lock_guard<boost::recursive_mutex> guard(BalloonTextMutex);
  BalloonErrorShown.store(false);
  BalloonLastText.clear();
  BalloonLastKind = 0;
  BalloonLastPercent = 0;
}

int BalloonView::LastPercent() {
  boost::lock_guard<boost::recursive_mutex> guard(BalloonTextMutex);
  return BalloonLastPercent;
}

std::wstring BalloonView::FormatPercentComplete(unsigned percent) {
  return L" " + std::to_wstring(percent) + L"% " + __getttext_translate("complete");
}

// Runs the task later through InvokeAsync. If the balloon is gone by then, the lock fails and the
// task is skipped; otherwise the locked pointer keeps the balloon alive until the task ends. The
// balloon must already be owned by a shared_ptr: during construction weak_from_this is empty, and
// the task would be lost.
void BalloonView::Post(std::function<void(BalloonView&)> task) {
  // The balloon's own weak reference, not a process-wide flag: a balloon that is going cannot
  // silence the one that follows it.
  std::weak_ptr<BalloonView> self = weak_from_this();
  InvokeAsync([self, task] {
    if (auto view = self.lock()) task(*view);
  });
}

void BalloonView::SetCurrentModeLabel(const Action& action) {
  if (BalloonErrorShown.load()) return;
  const uint32_t mode = action.id;
  const Label* label = LabelOf(mode);
  const ExtraMode_t extra = Options::OptionsImpl::Instance().GetExtraMode();
  const bool update = extra == ExtraMode_t::Update || extra == ExtraMode_t::AutoUpdate;
  const char* text = update && label->updateText ? label->updateText : label->text;
  // Preparing records of other modules show no text, but they still reach the branch below that
  // notes the kind.
  if (mode == Action::PreparingInstallation && action.moduleName != MainModuleName()) text = nullptr;
  switch (mode) {
    case Action::MainInstalled: LOG_RECORD(Log::Level::Debug, L"inst") << L"InstalledMain - " << action.moduleName; break;
    case Action::EditInstalled: LOG_RECORD(Log::Level::Debug, L"inst") << L"InstalledEdit - " << action.moduleName; break;
    case Action::OcrInstalled: LOG_RECORD(Log::Level::Debug, L"inst") << L"InstalledOCR - " << action.moduleName; break;
    case Action::OcrTessInstalled:
      LOG_RECORD(Log::Level::Debug, L"inst") << L"InstalledTesseractOCR - " << action.moduleName;
      break;
    default: break;
  }
  if (text) {
    boost::lock_guard<boost::recursive_mutex> guard(BalloonTextMutex);
    // Asked again under the lock. ShowError raises the flag before it takes this lock, so either
    // the flag is seen here or the error text is written after this one; a progress text does not
    // replace the error.
    if (BalloonErrorShown.load()) return;
    std::wstring shown = __getttext_translate(text);
    // The bar shows the stage the text names: its percentage, full once installed, else empty.
    unsigned percent = label->kind == Installed ? 100u : 0u;
    // Capped, so that a record reporting 130 shows 100.
    if (label->percent == DownloadPercent) percent = std::min(action.downloadPercent, 100u);
    if (label->percent == InstallPercent) percent = std::min(action.installPercent, 100u);
    if (label->percent != NoPercent) shown += L" " + FormatPercentComplete(percent);
    // A download of another module does not push a preparing or installing label aside.
    const bool store = label->kind != Downloading || mode == Action::DownloadingMain || BalloonLastKind == Other ||
                       BalloonLastKind == Downloading || BalloonLastKind == Installed ||
                       extra == ExtraMode_t::AutoUpdate;
    // While "Installing Main module:" is shown, a record for downloading the OCR Edit module is
    // dropped, unless this is an automatic update. Once "Main module is installed." has been
    // stored, the last kind is Installed and the same record is taken.
    if (store) {
      BalloonLastText = shown;
      BalloonLastKind = label->kind;
      BalloonLastPercent = static_cast<int>(percent);
    }
  } else if (label->kind == Preparing) {
    // Only the kind changes here; text and percentage stay. Downloads of modules other than the
    // main one then leave the shown text alone, except in an automatic update.
    boost::lock_guard<boost::recursive_mutex> guard(BalloonTextMutex);
    BalloonLastKind = Preparing;
  }
  // Without a window there is nothing to post to, but the state is already stored, and OnShow
  // copies it into the page later.
  if (IsInvokeRequired() && HtmlView::GetHwnd()) Post([](BalloonView& view) { view.UpdateProgressText(); });
}

void BalloonView::ShowError(const std::wstring& text) {
  if (IsInvokeRequired()) {
    // The text is captured by value, because the caller's string may be gone when the window's
    // thread runs the task.
    Post([text](BalloonView& view) { view.ShowError(text); });
    return;
  }
  BalloonErrorShown.store(true);
  Select("body").SetAttribute("view-state", L"error");
  if (type_ == Balloon_t::Progress) Select("#finish").SetStyle("visibility", L"collapse");
  if (type_ == Balloon_t::Failed) Select("#minimize, #close, #try-again").SetStyle("visibility", L"collapse");
  boost::lock_guard<boost::recursive_mutex> guard(BalloonTextMutex);
  // Replaces the last progress text, so LastText and a balloon shown later give the error. The
  // stored percentage stays where the run had got to.
  BalloonLastText = text;
}

void BalloonView::UpdateProgressText() {
  if (IsInvokeRequired()) {
    if (HtmlView::GetHwnd()) Post([](BalloonView& view) { view.UpdateProgressText(); });
    return;
  }
  // Text and percentage are read under one lock, so they belong to the same stage. An empty text
  // leaves the page's own wording, while the bar is set in any case.
  boost::lock_guard<boost::recursive_mutex> guard(BalloonTextMutex);
  // Error texts come from outside (servers, the engine): text, never markup.
  if (!BalloonLastText.empty()) Select("#progress-text").SetPlainText(BalloonLastText);
  Select("#progress").SetValue(BalloonLastPercent);
}

void BalloonView::OnShow() {
  PlaceNearTaskbar(0);
  // This type keeps the text of its page instead of the run's last progress.
  if (type_ == Balloon_t::Interrupted) return;
  boost::lock_guard<boost::recursive_mutex> guard(BalloonTextMutex);
  UpdateProgressText();
}

void BalloonView::PlaceNearTaskbar(LPARAM param) {
  HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr);
  HWND dialog = GetDialogWindow();
  if (!taskbar || !dialog) return;
  RECT bar{}, self{};
  GetWindowRect(taskbar, &bar);
  GetWindowRect(dialog, &self);
  const int width = self.right - self.left, height = self.bottom - self.top;
  // The low word is a screen width; 0, as OnShow passes, means to use the taskbar's right edge
  // instead.
  const int screenWidth = static_cast<int>(param & 0xFFFF);
  const int right = screenWidth != 0 ? screenWidth : bar.right;
  // Leaves a gap of 5 pixels to the right edge and above the taskbar. With the right edge at 1920,
  // the taskbar's top at 1040 and a 300 by 150 window, the corner goes to 1615, 885. SWP_NOSIZE
  // makes the two zeros for the size ignored.
  SetWindowPos(dialog, HWND_TOPMOST, right - width - 5, bar.top - height - 5, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
}

bool BalloonView::HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) {
  // The base class sees each event first, before the filter below. Its result is not used, and all
  // paths here return false.
  BaseHtmlView::HandleEvent(he, params);
  // One action per click: a button's press and its click both arrive, and acting on both would
  // ask the close question twice and retry or finish twice. The balloon's links ("Error
  // details") give a link's click instead.
  if (!params || (params->cmd != BUTTON_CLICK && params->cmd != HYPERLINK_CLICK)) return false;
  HELEMENT source = params->he ? params->he : params->heTarget;
  if (!source) return false;
  ViewHolderImpl& holder = ViewHolderImpl::Instance();
  auto frame = holder.GetMainFrame();
  if (cppQuery::Matches(source, "#more-details")) {
    Close();
    holder.HideTrayIcon();
    if (frame) frame->Show(true);
  } else if (cppQuery::Matches(source, ".minimize-btn")) {
    Close();
  } else if (cppQuery::Matches(source, ".close-btn")) {
    if (!frame) return false;
    // A failed automatic update has ended: nothing is left to go on in the background, and its
    // close ends the run with the failure.
    auto updater = holder.GetAutoUpdater();
    if (updater && !updater->IsWorking() && updater->IsFailed() && !updater->IsWaiting()) {
      StatImpl::Instance().SetCancelEvent(winsim::ToUtf8(path_) + "/#close");
      Close();
      holder.HideTrayIcon();
      frame->Close();
      return false;
    }
    // Holds the run while the question is open. The matching call below releases it after either
    // answer, so a run that was not stopped goes on.
    frame->PauseActive(true);
    if (ShowContinueInBackgroundPopup() == 7) {
      // The lambda owns the balloon and the frame, so both stay alive until it has run, even
      // though it closes the balloon.
      std::shared_ptr<BalloonView> self = shared_from_this();
      frame->Invoke([self, frame] {
        self->Close();
        frame->Stop();
        ViewHolderImpl::Instance().HideTrayIcon();
        frame->ShowBalloon(Balloon_t::Interrupted);
      });
    }
    frame->PauseActive(false);
  } else if (cppQuery::Matches(source, "#error-details")) {
    Options::OptionsImpl::Instance().SetExtraMode(ExtraMode_t::ErrorDetails);
    Close();
    holder.HideTrayIcon();
    holder.ShowView("error-details.html", true);
    if (frame) frame->Show(true);
  } else if (cppQuery::Matches(source, "#finish")) {
    // After an error, plugins are not rescanned; the rest of finishing is the same.
    if (!BalloonErrorShown.load()) CallRescanPlugins();
    StatImpl::Instance().SetCancelEvent(winsim::ToUtf8(path_) + "/#finish");
    Close();
    holder.HideTrayIcon();
    if (frame) frame->Close();
  } else if (cppQuery::Matches(source, "#try-again")) {
    {
      // Lowering the flag lets progress records through again. The block ends here so that the
      // lock is released before the retry starts.
      boost::lock_guard<boost::recursive_mutex> guard(BalloonTextMutex);
      BalloonErrorShown.store(false);
      BalloonLastText.clear();
      BalloonLastPercent = 0;
    }
    // Disabled at once, so that a second click does not start another retry.
    cppQuery::ElementSet(source).SetState(STATE_DISABLED, true);
    // The automatic update runs again from the tray; the other runs retry their failed modules.
    if (Options::OptionsImpl::Instance().GetExtraMode() == ExtraMode_t::AutoUpdate)
      holder.MoveToTray(true);
    else if (auto install = holder.GetInstallView())
      install->OnRety();
  }
  return false;
}

}  // namespace VeldInstaller
