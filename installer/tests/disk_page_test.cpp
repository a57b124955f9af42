// The disk usage page: one row per fixed drive with its size and free space in the largest
// unit, the estimate on every row, one table however often the page is shown.
#include "DiskView.h"
#include "HtmlCompositeView.h"
#include "OptionsImpl.h"
#include "options_stub.h"
#include "page_test_support.h"

#include <winsim/strings.h>

namespace {

using namespace VeldInstaller;

class EstimateOptions : public options_test::OptionsStub {
 public:
  int32_t GetEstimatedSize() override { return 383; }
};

const unsigned long long GiB = 1024ull * 1024 * 1024;

class DiskPageTest : public page_test::PageTest {
 protected:
  DiskPageTest()
      : PageTest({{"drives", nlohmann::json::array({
                                 {{"letter", "C"}, {"type", "fixed"}, {"host", "drive_c"}, {"total_bytes", 2000 * GiB},
                                  {"free_bytes", 600 * GiB}},
                                 {{"letter", "D"}, {"type", "cdrom"}, {"host", "drive_d"}},
                                 {{"letter", "E"}, {"type", "removable"}, {"host", "drive_e"}},
                                 {{"letter", "F"}, {"type", "fixed"}, {"host", "drive_f"}, {"total_bytes", 500 * GiB},
                                  {"free_bytes", 400 * GiB}},
                             })}}) {}
  void SetUp() override {
    PageTest::SetUp();
    Options::OptionsImpl::SetInstance(std::make_shared<EstimateOptions>());
    main_ = std::make_unique<GuiFramework::HtmlCompositeView>(L"ui/main.htm", Context());
    page_ = std::make_shared<DiskView>(L"free-disk-space.htm", Context());
    main_->AddView(1, page_);
  }
  void TearDown() override {
    page_.reset();
    main_.reset();
    Options::OptionsImpl::SetInstance(nullptr);
    PageTest::TearDown();
  }
  std::unique_ptr<GuiFramework::HtmlCompositeView> main_;
  std::shared_ptr<DiskView> page_;
};

TEST_F(DiskPageTest, OneRowPerFixedDriveInTheLargestUnit) {
  EXPECT_EQ(DiskView::ListFixedDrives(), (std::vector<std::wstring>{L"C:\\", L"F:\\"}));
  main_->ShowView(page_);
  main_->ShowView(page_);
  auto root = page_->RootElements();
  ASSERT_EQ(root.Find(".table-container > table").Size(), 1u);
  auto cells = root.Find(".table-container > table td");
  ASSERT_EQ(cells.Size(), 8u);
  const wchar_t* const expected[] = {L"C:\\", L"2 TB", L"1 TB", L"383 MB", L"F:\\", L"500 GB", L"400 GB", L"383 MB"};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(cppQuery::ElementSet(cells[i]).GetText(), expected[i]) << i;
  EXPECT_EQ(root.Find(".table-container > table th").Size(), 4u);
  EXPECT_EQ(root.Find(".disk-name").Size(), 2u);
}

TEST_F(DiskPageTest, TheTableTextAndTheUnitNames) {
  EXPECT_EQ(DiskView::DriveTableHtml({}, 0),
            L"<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\" fixedrows=\"1\" "
            L".required-space-table><tr><th></th><th>DISK SIZE</th><th>AVAILABLE</th><th>REQUIRED</th></tr></table>");
  const wchar_t* const units[] = {L"", L"B", L"KB", L"MB", L"GB", L"TB", L""};
  for (uint32_t u = 0; u < 7; ++u) EXPECT_EQ(DiskView::GetUnitName(u), units[u]);
  // A drive whose figures cannot be read shows lone blanks.
  const std::wstring html = DiskView::DriveTableHtml({L"Q:\\"}, 110);
  EXPECT_NE(html.find(L"<td><div .disk-name #disk>Q:\\</div></td><td> </td><td> </td><td>110 MB</td>"),
            std::wstring::npos);
}

TEST_F(DiskPageTest, BackReturnsToThePageBeforeOnTheClickOnly) {
  main_->ShowView(page_);
  HELEMENT back = page_->RootElements().Find("#back")[0];
  BEHAVIOR_EVENT_PARAMS press{};
  press.cmd = BUTTON_PRESS;
  press.he = press.heTarget = back;
  EXPECT_FALSE(page_->OnEvent(back, &press));
  EXPECT_EQ(LogCount("Show View "), 0u);
  winsim::sciter::ClickElement(back);
  EXPECT_EQ(LogCount("Show View "), 1u);
}

}  // namespace
