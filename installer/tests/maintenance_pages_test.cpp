// The maintenance pages' buttons by the kit's event codes: which code each button acts on and
// where it leads. The pages differ here on purpose (the offer page acts on the press, the start
// page on both codes, the others on the click), and one mouse click brings both codes.
#include "ModifyCompletedView.h"
#include "ModifyProgressView.h"
#include "RepairProgressView.h"
#include "UninstallCompletedView.h"
#include "UninstallOfferView.h"
#include "UninstallProgressView.h"
#include "UninstallStartView.h"
#include "UninstallWelcomeView.h"
#include "frame_page_support.h"

#include <functional>
#include <memory>
#include <string>

namespace {

using namespace VeldInstaller;

class MaintenancePagesTest : public frame_pages::FramePageTest {
 protected:
  // The view's handler as the kit calls it, for one event code on the first matching element.
  static void Send(GuiFramework::HtmlFrameView& view, HWND hwnd, const char* selector, UINT code) {
    BEHAVIOR_EVENT_PARAMS params{};
    params.cmd = code;
    params.heTarget = params.he = First(hwnd, selector);
    ASSERT_TRUE(params.heTarget) << selector;
    view.handle_event(params.heTarget, params);
  }
};

template <class View>
std::function<std::unique_ptr<GuiFramework::HtmlFrameView>(const GuiFramework::ViewContext&)> Make(const char* page) {
  const std::wstring path(page, page + std::string(page).size());
  return [path](const GuiFramework::ViewContext& context) { return std::make_unique<View>(path, context); };
}

TEST_F(MaintenancePagesTest, EachButtonActsOnItsOwnEventCodeOnly) {
  struct Case {
    const char* page;
    std::function<std::unique_ptr<GuiFramework::HtmlFrameView>(const GuiFramework::ViewContext&)> make;
    const char* button;
    UINT code;
    const char* logged;  // what the press or click leads to; nothing when empty
    bool closes;
  };
  const Case cases[] = {
      {"uninstall-offer.htm", Make<UninstallOfferView>("uninstall-offer.htm"), "#next", BUTTON_PRESS,
       "Show View removing.htm", false},
      {"uninstall-offer.htm", Make<UninstallOfferView>("uninstall-offer.htm"), "#next", BUTTON_CLICK, "", false},
      {"uninstall-offer.htm", Make<UninstallOfferView>("uninstall-offer.htm"), "#back", BUTTON_PRESS,
       "Show View uninstall-welcome.htm", false},
      {"uninstall-offer.htm", Make<UninstallOfferView>("uninstall-offer.htm"), "#back", BUTTON_CLICK, "", false},
      {"removing-start.htm", Make<UninstallStartView>("removing-start.htm"), "#next", BUTTON_PRESS,
       "Show View removing.htm", false},
      {"removing-start.htm", Make<UninstallStartView>("removing-start.htm"), "#next", BUTTON_CLICK,
       "Show View removing.htm", false},
      {"removing-start.htm", Make<UninstallStartView>("removing-start.htm"), "#back", BUTTON_CLICK,
       "Show View uninstall-welcome.htm", false},
      {"uninstall-welcome.htm", Make<UninstallWelcomeView>("uninstall-welcome.htm"), "#repair", BUTTON_CLICK,
       "Show View repairing.htm", false},
      {"uninstall-welcome.htm", Make<UninstallWelcomeView>("uninstall-welcome.htm"), "#repair", BUTTON_PRESS, "",
       false},
      {"removing.htm", Make<UninstallProgressView>("removing.htm"), "#cancel", BUTTON_CLICK,
       "Show View interrupted.htm", false},
      {"removing.htm", Make<UninstallProgressView>("removing.htm"), "#cancel", BUTTON_PRESS, "", false},
      {"modifing.htm", Make<ModifyProgressView>("modifing.htm"), "#cancel", BUTTON_CLICK, "Cancelling ...", false},
      {"modifing.htm", Make<ModifyProgressView>("modifing.htm"), "#cancel", BUTTON_PRESS, "", false},
      {"repairing.htm", Make<RepairProgressView>("repairing.htm"), "#cancel", BUTTON_CLICK, "Cancelling ...", false},
      {"removing-finished.htm", Make<UninstallCompletedView>("removing-finished.htm"), "#finish", BUTTON_CLICK, "",
       true},
      {"removing-finished.htm", Make<UninstallCompletedView>("removing-finished.htm"), "#finish", BUTTON_PRESS, "",
       false},
      {"modyfing-finished.htm", Make<ModifyCompletedView>("modyfing-finished.htm"), "#run", BUTTON_PRESS, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.button + (c.code == BUTTON_PRESS ? " press" : " click"));
    options_->extraMode = Options::None;
    frame_->closed = 0;
    auto view = c.make(Context());
    HWND hwnd = ShowFrame(*view, std::wstring(c.page, c.page + std::string(c.page).size()));
    const std::string before = LogText();
    Send(*view, hwnd, c.button, c.code);
    const std::string added = LogText().substr(before.size());
    if (*c.logged) {
      EXPECT_NE(added.find(c.logged), std::string::npos) << added;
    } else {
      EXPECT_EQ(added.find("Show View"), std::string::npos) << added;
      EXPECT_EQ(added.find("Cancelling"), std::string::npos) << added;
    }
    EXPECT_EQ(frame_->closed, c.closes ? 1 : 0);
    // The removal's road marks the run as a removal before it leads to its progress page.
    if (std::string(c.logged) == "Show View removing.htm") {
      EXPECT_EQ(options_->extraMode, Options::Remove);
    }
  }
}

// After "Uninstall completed." the removal can no longer be cancelled.
TEST_F(MaintenancePagesTest, TheRemovalPageHidesItsCancelAndShowsItsWorkersText) {
  UninstallProgressView view(L"removing.htm", Context());
  HWND hwnd = ShowFrame(view, L"removing.htm");
  EXPECT_TRUE(Visible(hwnd, "#cancel"));
  view.SetInstallingText(L"Uninstall completed.");
  view.HideCancel();
  EXPECT_FALSE(Visible(hwnd, "#cancel"));
  EXPECT_EQ(view.RootElements().Find("#status").GetText(), L"Uninstall completed.");
}

}  // namespace
