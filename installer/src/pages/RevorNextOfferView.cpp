#include "RevorNextOfferView.h"

#include "EveryoneDacl.h"
#include "IRevorWrapper.h"
#include "InstallerSettingsImpl.h"
#include "Log.h"
#include "PartnerHtml.h"
#include "RevorWrapperImpl.h"
#include "StatImpl.h"
#include "ViewHolderImpl.h"

#include <winsim/filesystem.h>
#include <winsim/shellapi.h>
#include <winsim/strings.h>

namespace VeldInstaller {

namespace {

const char kOfferName[] = "chrome";

bool IsDebugLogLevel() {
  auto logger = Log::CurrentLogger();
  return logger && logger->GetCurrentLevel() <= Log::Level::Debug;
}

}  // namespace

const std::vector<std::string>& OfferFieldCodes() {
  static const std::vector<std::string> codes = {"optionaloffer", "recommended", "headline", "subheadline", "bullet1",
                                                 "bullet2",       "bullet3",     "bullet4",  "decline",     "accept"};
  return codes;
}

RevorNextOfferView::RevorNextOfferView(const std::wstring& pagePath, const GuiFramework::ViewContext& context)
    : FrameView(pagePath, context) {
  m_Presenter->SetPageView(this);
}

RevorNextOfferView::~RevorNextOfferView() { m_Presenter->SetPageView(nullptr); }

void RevorNextOfferView::OnShow() {
  IRevorWrapper& offer = GetRevorWrapper();
  // The page shares the main window: its elements are found under its own root, not the window's.
  const cppQuery::ElementSet root = RootElements();
  cppQuery::ElementSet image = root.Find("#productimage");
  if (!image.Empty()) image.SetAttribute("src", offer.Value("productimage"));
  cppQuery::ElementSet legal = root.Find("#legal");
  if (!legal.Empty()) {
    // The partner's markup would run in the elevated installer's page: only its words and its
    // web links are kept.
    const std::wstring text = SanitizePartnerHtml(offer.Value("legal"));
    if (text.empty())
      legal.SetPlainText(L"");
    else
      legal.AppendHtml(text);
  }
  for (const std::string& code : OfferFieldCodes()) {
    cppQuery::ElementSet field = root.Find(("#" + code).c_str());
    if (!field.Empty()) field.SetValue(offer.Value(code));
  }
  offer.PresentOffer();
  FrameView::OnShow();
  if (IsDebugLogLevel()) {
    Invoke([this] { DumpOfferView(RootElements().GetOuterHtml()); });
  }
}

bool RevorNextOfferView::OnEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) { return HandleEvent(he, params); }

bool RevorNextOfferView::HandleEvent(HELEMENT he, BEHAVIOR_EVENT_PARAMS* params) {
  cppQuery::ElementSet source(params->heTarget ? params->heTarget : he);
  switch (params->cmd) {
    case BUTTON_CLICK:
      if (source.Matches("#accept-btn")) {
        // A disabled button still reports its click here; the legal box decides.
        if (source.HasState(STATE_DISABLED)) return true;
        OnAccept();
        return true;
      }
      if (source.Matches("#decline-btn")) {
        OnDecline();
        return true;
      }
      return false;
    case BUTTON_STATE_CHANGED:
      if (source.Matches("#legal")) {
        cppQuery::ElementSet accept = RootElements().Find("#accept-btn");
        if (!accept.Empty()) accept.SetState(STATE_DISABLED, !source.HasState(STATE_CHECKED));
      }
      return false;
    case HYPERLINK_CLICK: {
      // Both phases of one click arrive: the link opens on the bubbling one only.
      const std::wstring href = source.GetAttribute("href");
      if (!href.empty()) {
        if (!IsWebAddress(href)) {
          LOG_RECORD_F(Log::Level::Warning, L"inst", "HandleEvent") << "Not a web address: " << href;
          return true;
        }
        LOG_RECORD_F(Log::Level::Debug, L"inst", "HandleEvent") << "Navigate to " << href;
        ShellExecuteW(nullptr, L"open", href.c_str(), nullptr, nullptr, SW_SHOWNA);
      }
      return true;
    }
    case HYPERLINK_CLICK | SINKING:
      // Left unhandled: an answer here would flag the bubbling phase as handled, and then neither
      // the click's count nor the opening above would see it.
      return false;
    default:
      return false;
  }
}

void RevorNextOfferView::OnAccept() {
  StatImpl::Instance().AppendMonetizationOfferModule(kOfferName, InstallerSettingsImpl::Instance().GetRevorPartnerId(),
                                                     true, std::wstring());
  GetRevorWrapper().SetOfferAccepted();
  ViewHolderImpl::Instance().GoInstall("revor-next-offer.htm");
}

void RevorNextOfferView::OnDecline() {
  StatImpl::Instance().AppendMonetizationOfferModule(kOfferName, InstallerSettingsImpl::Instance().GetRevorPartnerId(),
                                                     false, std::wstring());
  GetRevorWrapper().DeclineOffer();
  ViewHolderImpl::Instance().GoInstall("revor-next-offer.htm");
}

void DumpOfferView(const std::wstring& html) {
  if (html.empty() || !IsDebugLogLevel()) return;
  auto logger = Log::CurrentLogger();
  const std::wstring path =
      RevorWrapperImpl::LogSiblingPath(logger ? logger->GetCurrentFileName() : std::wstring(), L"_revor_offer_view.htm");
  if (path.empty()) return;
  std::error_code error;
  winsim::filesystem::remove(path, error);
  if (winsim::filesystem::exists(path, error)) return;
  {
    winsim::filesystem::ofstream out(path);
    if (!out) return;
    out << winsim::ToUtf8(html);
  }
  SetEveryoneDacl(path);
}

}  // namespace VeldInstaller
