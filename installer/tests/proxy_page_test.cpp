// The proxy page: the fields' marks, the record the options keep, and the system's settings.
#include "ProxyView.h"
#include "frame_page_support.h"

#include <winsim/sciter_window.h>

namespace {

using namespace VeldInstaller;

class ProxyOptions : public options_test::OptionsStub {
 public:
  void SetProxySettings(std::shared_ptr<ProxyInfo> proxy) override {
    record = proxy;
    ++stored;
  }
  std::shared_ptr<ProxyInfo> GetProxySettings() override { return record; }
  void SaveProxy() override { ++saved; }
  std::shared_ptr<ProxyInfo> record;
  int stored = 0, saved = 0;
};

class ProxyPageTest : public frame_pages::FramePageTest {
 protected:
  void SetUp() override {
    FramePageTest::SetUp();
    Options::OptionsImpl::SetInstance(proxy_);
  }
  std::string Marks(HWND hwnd, const char* box) {
    cppQuery::ElementSet set(First(hwnd, box));
    std::string marks;
    if (!set.GetAttribute("valid").empty() || First(hwnd, (std::string(box) + "[valid]").c_str())) marks += "valid";
    if (First(hwnd, (std::string(box) + "[notvalid]").c_str())) marks += "notvalid";
    return marks;
  }
  bool Disabled(HWND hwnd, const char* selector) {
    return cppQuery::ElementSet(First(hwnd, selector)).HasState(STATE_DISABLED);
  }
  std::shared_ptr<ProxyOptions> proxy_ = std::make_shared<ProxyOptions>();
};

TEST_F(ProxyPageTest, AnEmptyPageStoresAnEmptyRecordAndOffersNoTest) {
  ProxyView view(L"proxy.htm", Context());
  HWND hwnd = ShowFrame(view, L"proxy.htm");
  view.OnShow();
  ASSERT_TRUE(proxy_->record);
  EXPECT_FALSE(proxy_->record->useProxy);
  EXPECT_EQ(proxy_->record->ip, "");
  EXPECT_TRUE(Disabled(hwnd, "#test-proxy-settings"));
  EXPECT_TRUE(Disabled(hwnd, "#port"));
  EXPECT_EQ(Marks(hwnd, "#div-ip"), "");
  Draw(hwnd, "proxy-en");
}

TEST_F(ProxyPageTest, ValidFieldsAreMarkedAndKeptAndAnInvalidOneKeepsTheLastValidValues) {
  proxy_->record = std::make_shared<Options::ProxyInfo>();
  proxy_->record->useProxy = true;
  proxy_->record->ip = "10.0.0.1";
  proxy_->record->port = "3128";
  ProxyView view(L"proxy.htm", Context());
  HWND hwnd = ShowFrame(view, L"proxy.htm");
  view.OnShow();
  EXPECT_EQ(proxy_->record->ip, "010.000.000.001");
  EXPECT_EQ(proxy_->record->port, "3128");
  EXPECT_EQ(Marks(hwnd, "#div-ip"), "valid");
  EXPECT_EQ(Marks(hwnd, "#div-port"), "valid");
  EXPECT_FALSE(Disabled(hwnd, "#test-proxy-settings"));
  EXPECT_FALSE(Disabled(hwnd, "#next"));

  // Authentication without a password: the box is marked, test and next are off, the record
  // keeps what it had.
  winsim::sciter::ClickElement(First(hwnd, "#proxy-auth"));
  winsim::sciter::TypeText(First(hwnd, "#username"), L"alice");
  EXPECT_EQ(Marks(hwnd, "#div-pass"), "notvalid");
  EXPECT_TRUE(Disabled(hwnd, "#test-proxy-settings"));
  EXPECT_TRUE(Disabled(hwnd, "#next"));
  EXPECT_EQ(proxy_->record->user, "");
  EXPECT_TRUE(proxy_->record->requiresAuthentication);
  winsim::sciter::TypeText(First(hwnd, "#pass"), L"s3cret");
  EXPECT_EQ(proxy_->record->user, "alice");
  EXPECT_EQ(proxy_->record->pass, "s3cret");
  EXPECT_EQ(LogCount("s3cret"), 0u);  // the password is never logged

  winsim::sciter::ClickElement(First(hwnd, "#port"));
  cppQuery::ElementSet(First(hwnd, "#port")).SetValue(L"65536");
  view.Validate();
  EXPECT_EQ(Marks(hwnd, "#div-port"), "notvalid");
  EXPECT_EQ(proxy_->record->port, "3128");

  // Unchecking the proxy unchecks authentication and clears every mark.
  winsim::sciter::ClickElement(First(hwnd, "#use-proxy"));
  EXPECT_FALSE(cppQuery::ElementSet(First(hwnd, "#proxy-auth")).HasState(STATE_CHECKED));
  for (const char* box : {"#div-ip", "#div-port", "#div-user", "#div-pass"}) EXPECT_EQ(Marks(hwnd, box), "") << box;
  EXPECT_EQ(proxy_->record->ip, "");
  Draw(hwnd, "proxy-unchecked-en");
}

TEST_F(ProxyPageTest, TheSystemsProxyFillsThePage) {
  ProxyView view(L"proxy.htm", Context());
  HWND hwnd = ShowFrame(view, L"proxy.htm", 2);
  view.OnShow();
  view.SetProxyInfo(L"10.1.2.3", L"3128", L"bob", L"pw");
  EXPECT_TRUE(cppQuery::ElementSet(First(hwnd, "#use-proxy")).HasState(STATE_CHECKED));
  EXPECT_TRUE(cppQuery::ElementSet(First(hwnd, "#proxy-auth")).HasState(STATE_CHECKED));
  for (const char* box : {"#div-ip", "#div-port", "#div-user", "#div-pass"}) EXPECT_EQ(Marks(hwnd, box), "valid") << box;
  EXPECT_EQ(proxy_->record->ip, "010.001.002.003");
  Draw(hwnd, "proxy-de");
}

}  // namespace
