// The product's instances that hold no work of their user's: the hibernated ones, which the
// application itself reports over COM in its instance-data archive, and those that run for the
// tray or for updates. Real processes of the fixture application in a machine of their own.
#include "AppMdiData.h"
#include "ComInitializer.h"
#include "OptionsImpl.h"
#include "RunningAppChecker.h"
#include "product_processes.h"
#include "options_stub.h"

#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

using namespace VeldInstaller;

namespace {

using installer_test::kProduct;

// An archive as the application writes it, every member in its place.
const wchar_t kHibernatedArchive[] =
    L"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
    L"<!DOCTYPE boost_serialization>\n"
    L"<boost_serialization signature=\"serialization::archive\" version=\"18\">\n"
    L"<res class_id=\"0\" tracking_level=\"0\" version=\"0\">\n"
    L"\t<AppID>7</AppID>\n"
    L"\t<SessionID>1</SessionID>\n"
    L"\t<ProcessID>4242</ProcessID>\n"
    L"\t<ThreadID>4243</ThreadID>\n"
    L"\t<ActiveWindow>65552</ActiveWindow>\n"
    L"\t<StartTime class_id=\"1\" tracking_level=\"0\" version=\"0\">\n"
    L"\t\t<ptime_date class_id=\"2\" tracking_level=\"0\" version=\"0\">\n"
    L"\t\t\t<date>20261216</date>\n"
    L"\t\t</ptime_date>\n"
    L"\t\t<ptime_time_duration class_id=\"3\" tracking_level=\"0\" version=\"1\">\n"
    L"\t\t\t<is_special>0</is_special>\n"
    L"\t\t\t<time_duration_hours>1</time_duration_hours>\n"
    L"\t\t\t<time_duration_minutes>2</time_duration_minutes>\n"
    L"\t\t\t<time_duration_seconds>3</time_duration_seconds>\n"
    L"\t\t\t<time_duration_fractional_seconds>0</time_duration_fractional_seconds>\n"
    L"\t\t</ptime_time_duration>\n"
    L"\t</StartTime>\n"
    L"\t<UserName>J\u00fcrgen</UserName>\n"
    L"\t<Hibernated>1</Hibernated>\n"
    L"</res>\n"
    L"</boost_serialization>\n";

TEST(AppMdiDataTest, TheApplicationsArchiveIsReadMemberByMember) {
  const AppMdiData fresh;
  EXPECT_EQ(fresh.AppID, -1);
  EXPECT_EQ(fresh.SessionID, -1);
  EXPECT_TRUE(fresh.StartTime.is_not_a_date_time());
  EXPECT_EQ(fresh.Hibernated, 0);

  const AppMdiData data = ParseAppMdiData(kHibernatedArchive);
  EXPECT_EQ(data.AppID, 7);
  EXPECT_EQ(data.SessionID, 1);
  EXPECT_EQ(data.ProcessID, 4242);
  EXPECT_EQ(data.ThreadID, 4243);
  EXPECT_EQ(data.ActiveWindow, 65552);
  EXPECT_EQ(data.StartTime, boost::posix_time::ptime(boost::gregorian::date(2026, 12, 16),
                                                     boost::posix_time::time_duration(1, 2, 3)));
  EXPECT_EQ(data.UserName, L"J\u00fcrgen");
  EXPECT_EQ(data.Hibernated, 1);
}

TEST(AppMdiDataTest, TextThatIsNoArchiveOfTheRecordThrows) {
  std::wstring misnested = kHibernatedArchive;
  misnested.replace(misnested.find(L"</AppID>"), 8, L"</SessionID>");
  std::wstring truncated = kHibernatedArchive;
  truncated.resize(truncated.find(L"<UserName>"));
  std::wstring notANumber = kHibernatedArchive;
  notANumber.replace(notANumber.find(L"<AppID>7"), 8, L"<AppID>seven");
  for (const std::wstring& text : {std::wstring(), std::wstring(L"not xml at all"), misnested, truncated, notANumber}) {
    SCOPED_TRACE(testing::Message() << "text of " << text.size());
    EXPECT_ANY_THROW(ParseAppMdiData(text));
  }
}

// Options that remember whether the product was found running.
class RecordingOptions : public options_test::OptionsStub {
 public:
  void SetAppWasRunning(bool running) override { wasRunning = running; }
  bool GetAppWasRunning() override { return wasRunning; }
  bool wasRunning = false;
};

class BackgroundInstancesTest : public ::testing::Test, protected installer_test::ProductProcesses {
 protected:
  BackgroundInstancesTest() { Options::OptionsImpl::SetInstance(options_); }
  ~BackgroundInstancesTest() override { Options::OptionsImpl::SetInstance(nullptr); }

  std::shared_ptr<RecordingOptions> options_ = std::make_shared<RecordingOptions>();
};

// The names are asked in their order until one answers Hibernated 1; an answer that is no
// archive ends the question with false.
TEST_F(BackgroundInstancesTest, TheApplicationIsAskedUnderItsInstanceNamesInTurn) {
  struct Row {
    const char* name;
    const wchar_t* switches;
    bool hibernated;
    const char* asked;
  };
  const Row rows[] = {
      {"hibernated", L"--hibernated", true, "GetAppInstanceData Tarn PDF MDI-APP\r\n"},
      {"hibernated under the second name", L"--hibernated-b2b", true,
       "GetAppInstanceData Tarn PDF MDI-APP\r\nGetAppInstanceData Tarn PDF MDI-APP B2B 0001\r\n"},
      {"awake", L"", false,
       "GetAppInstanceData Tarn PDF MDI-APP\r\nGetAppInstanceData Tarn PDF MDI-APP B2B 0001\r\n"
       "GetAppInstanceData Tarn PDF MDI-APP B2BB 0001\r\n"},
      {"no archive", L"--hibernated --garbled-data", false, "GetAppInstanceData Tarn PDF MDI-APP\r\n"},
      // A version without the method is not asked; one whose type information cannot be read is.
      {"lacks the method", L"--hibernated --lacks=GetAppInstanceData", false, ""},
      {"undescribed", L"--hibernated --undescribed", true, "GetAppInstanceData Tarn PDF MDI-APP\r\n"},
  };
  WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const DWORD pid = StartApp(L"tarn.exe", row.switches);
    ForgetRequests();
    EXPECT_EQ(RunningAppChecker::IsAppHibernated(pid), row.hibernated);
    EXPECT_EQ(Requests(), row.asked);
    // Another process is none of its instances.
    EXPECT_FALSE(RunningAppChecker::IsAppHibernated(pid + 1));
    RunningAppChecker::KillTarnApp();
  }
  // Nobody to ask.
  EXPECT_FALSE(RunningAppChecker::IsAppHibernated(GetCurrentProcessId()));
}

// The tray, the launcher and the instances for updates or in hibernation go; an ordinary
// instance stays, and the options learn that the product was running.
TEST_F(BackgroundInstancesTest, OnlyInstancesWithoutTheUsersWorkAreEnded) {
  WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
  const DWORD silent = StartApp(L"tarn.exe", L"--update-silent");
  const DWORD notifications = StartApp(L"tarn.exe", L"--update-show-in-tray");
  const DWORD tray = StartApp(L"tray-app.exe", L"");
  const DWORD launcher = Start(kProduct + L"tarn-launcher.exe");
  const DWORD elsewhere = Launch(L"C:\\Other\\tray-app.exe", TARN_APP_EXE, L"--stay");
  const DWORD ordinary = StartApp(L"tarn.exe", L"");
  ASSERT_TRUE(Alive(silent) && Alive(notifications) && Alive(tray) && Alive(launcher) && Alive(ordinary));

  CloseBackgroundInstances();
  EXPECT_TRUE(Ends(silent));
  EXPECT_TRUE(Ends(notifications));
  EXPECT_TRUE(Ends(tray));
  EXPECT_TRUE(Ends(launcher));
  EXPECT_TRUE(Alive(ordinary));
  EXPECT_TRUE(Alive(elsewhere));
  EXPECT_TRUE(options_->wasRunning);
}

TEST_F(BackgroundInstancesTest, WhenOnlyBackgroundInstancesRanNothingIsRecorded) {
  WinCommon::ComInitializer com(COINIT_APARTMENTTHREADED);
  const DWORD silent = StartApp(L"tarn.exe", L"--update");
  const DWORD hibernated = StartApp(L"tarn.exe", L"--hibernated");
  CloseBackgroundInstances();
  EXPECT_TRUE(Ends(silent));
  EXPECT_TRUE(Ends(hibernated));
  EXPECT_FALSE(RunningAppChecker::IsAppRunning());
  EXPECT_FALSE(options_->wasRunning);

  // Without the product running, its tray program is left alone.
  const DWORD tray = StartApp(L"tray-app.exe", L"");
  CloseBackgroundInstances();
  EXPECT_TRUE(Alive(tray));
  EXPECT_FALSE(options_->wasRunning);
}

}  // namespace
