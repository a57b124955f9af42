// The common error popup and the fatal connection error popup: the message as text with its
// line breaks, the close buttons, the hidden minimise button, the code with all its digits.
#include "CommonErrorPresenterBase.h"
#include "CommonErrorView.h"
#include "InstallationFatalErrorView.h"
#include "PopupMessageHtml.h"
#include "page_test_support.h"

#include <winsim/strings.h>

#include <cwchar>

namespace {

using namespace VeldInstaller;

std::wstring Visibility(HELEMENT he) {
  std::wstring out;
  SciterGetStyleAttributeCB(
      he, "visibility", [](LPCWSTR s, UINT n, LPVOID p) { static_cast<std::wstring*>(p)->assign(s, n); }, &out);
  return out;
}

class ErrorPopupTest : public page_test::PageTest {};

TEST_F(ErrorPopupTest, OutsideTextIsShownAsTextWithItsLineBreaks) {
  const struct {
    const wchar_t* text;
    const wchar_t* html;
  } cases[] = {
      {L"Failed.<br>Try again.", L"Failed.<br>Try again."},
      {L"One<BR/>two<br />three", L"One<br>two<br>three"},
      {L"<img src=x onerror=y> & \"q\"", L"&lt;img src=x onerror=y&gt; &amp; &quot;q&quot;"},
      {L"C:\\Users\\<name>\\file.msi", L"C:\\Users\\&lt;name&gt;\\file.msi"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(PopupMessageHtml(c.text), c.html) << winsim::ToUtf8(c.text);

  auto view = std::make_shared<CommonErrorView>(L"ui/popup-common-error.htm", true, false, Context());
  view->SetMessage(L"Server said <b>no</b><br>Please, try again later.");
  auto message = view->Select("#message");
  EXPECT_TRUE(message.Find("b").Empty());
  EXPECT_EQ(message.Find("br").Size(), 1u);
  EXPECT_EQ(message.GetText(), L"Server said <b>no</b>Please, try again later.");
  EXPECT_EQ(Visibility(view->Select(".minimize-btn")[0]), L"");
}

TEST_F(ErrorPopupTest, EitherCloseButtonClosesThePopup) {
  auto view = std::make_shared<CommonErrorView>(L"ui/popup-common-error.htm", false, true, Context());
  EXPECT_EQ(Visibility(view->Select(".minimize-btn")[0]), L"collapse");
  CommonErrorPresenterBase presenter(view);
  int closes = 0;
  auto counted = view->ConnectClose([&] { ++closes; });
  winsim::sciter::ClickElement(view->Select(".close-btn")[0]);
  EXPECT_EQ(closes, 2);  // the press and the click
  winsim::sciter::ClickElement(view->Select("#close")[0]);
  EXPECT_EQ(closes, 4);
  winsim::sciter::ClickElement(view->Select(".minimize-btn")[0]);
  EXPECT_EQ(closes, 4);
  EXPECT_EQ(LogCount("CLICK cmd:1 CommonError src:ui/popup-common-error.htm #close-btn"), 1u);
  EXPECT_EQ(LogCount("CLICK cmd:1 CommonError src:ui/popup-common-error.htm #close"), 2u);
  Pump();  // the posted closes end the window once
  EXPECT_EQ(view->GetHwnd(), nullptr);

  // Newer systems than Server 2008 keep the page's own frame.
  auto shown = std::make_shared<CommonErrorView>(L"ui/popup-common-error.htm", false, false, Context());
  shown->OnShow();
  EXPECT_NE(shown->Select("body").GetAttribute("class"), L"winxp");
}

TEST_F(ErrorPopupTest, FatalErrorShowsTheWholeCodeAndReportsTheDescription) {
  const struct {
    uint64_t code;
    const wchar_t* tail;
  } cases[] = {{0, L"Error code: 0"}, {1099511627776ull, L"Error code: 1099511627776"},
               {18446744073709551615ull, L"Error code: 18446744073709551615"}};
  for (const auto& c : cases) {
    InstallationFatalErrorView view(L"ui/popup-common-error.htm", Context(true));
    view.SetError(c.code, L"curl said <no>");
    EXPECT_EQ(view.GetErrorCode(), c.code);
    const std::wstring text = view.Select("#message").GetText();
    EXPECT_EQ(text.find(L"Server is unavailable or connection is lost."), 0u);
    EXPECT_EQ(text.substr(text.size() - std::wcslen(c.tail)), c.tail);
    EXPECT_EQ(text.find(L"curl"), std::wstring::npos);
    int closes = 0;
    auto counted = view.ConnectClose([&] { ++closes; });
    winsim::sciter::ClickElement(view.Select("#close")[0]);
    EXPECT_EQ(closes, 1);  // the click only
  }
}

}  // namespace
