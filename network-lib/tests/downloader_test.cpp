/*
 * Runs Downloader against a scripted local server and a simulated Windows machine, with drives and
 * files that map to host files. A test scripts the server's answers, sets a target, downloads, and
 * then checks the error, the requests the server saw and the files left on the drive. Covered are
 * progress, the naming of the target, refused names and protocols, drive space, broken transfers,
 * cancelling and pausing. The tests that interfere with a running transfer depend on scripted
 * rates and delays, so sizes and rates have to be changed together.
 */
#include "support.h"

#include "Downloader.h"

#include <winsim/filesystem.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace nettest;
namespace fs = winsim::filesystem;

namespace {

class DownloaderTest : public NetworkTest {
 protected:
  nlohmann::json Facts() override {
    // D: is a small drive: 4,000 bytes free.
    return {{"drives", nlohmann::json::array({{{"letter", "C"}, {"type", "fixed"}, {"host", "drive_c"}},
                                              {{"letter", "D"}, {"type", "fixed"}, {"host", "drive_d"},
                                               {"total_bytes", 1 << 20}, {"free_bytes", 4000}}})}};
  }
  // Counts only GET requests, because the downloader may also ask about a file with HEAD, which
  // transfers no body. Each comparison adds 0 or 1.
  size_t GetsOf(const std::string& path) {
    size_t n = 0;
    for (const auto& r : Services().RequestsTo(path)) n += r["method"] == "GET";
    return n;
  }
};

// The content that ServeFile is expected to serve: the alphabet repeated, starting again every 64
// KiB. Byte 65,535 is therefore "p" and byte 65,536 is "a" again. The two must agree, since
// downloaded files are compared with this.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i % (64 * 1024)) % 26);
  return s;
}

}  // namespace

TEST_F(DownloaderTest, ReportsWholePercentsRisingTo100AndKeepsTheFile) {
  ServeFile("main.msi", 300 * 1024);
  // 300 KiB at 1 MiB a second take about 0.3 seconds, time enough for several progress reports.
  Services().Script({{"path", "/x86/module/main"}, {"file", "main.msi"}, {"rate", 1024 * 1024}});
  std::vector<unsigned> percents;
  Downloader downloader(Services().Url("/x86/module/main"), [&](unsigned p, double now, double total) {
    EXPECT_LE(now, total);
    percents.push_back(p);
  }, settings);
  auto target = downloader.SetTargetPath(L"C:\\ProgramData\\Tarn\\Installation\\main.msi");
  EXPECT_EQ(downloader.Download(), target);

  // An assertion rather than an expectation: the test stops here if there are too few reports,
  // before back() is called on the list.
  ASSERT_GE(percents.size(), 3u);
  // Strictly rising, so the same percentage must not be reported twice however many pieces of data
  // arrive.
  for (size_t i = 1; i < percents.size(); ++i) EXPECT_GT(percents[i], percents[i - 1]);
  EXPECT_EQ(percents.back(), 100u);
  EXPECT_EQ(downloader.GetProgress(), 100u);
  EXPECT_EQ(downloader.GetReceivedBytes(), 300u * 1024);
  EXPECT_GE(downloader.GetEndTick(), downloader.GetStartTick());
  EXPECT_GT(downloader.GetStartTick(), 0u);
  EXPECT_EQ(downloader.GetUrl(), Services().Url("/x86/module/main"));
  EXPECT_EQ(ReadHostFile(machine->Host(target.wstring())), Pattern(300 * 1024));
}

TEST_F(DownloaderTest, TargetFolderTakesTheServersFileNameOnlyWhenItIsAPlainName) {
  ServeFile("edit-14.0.1-x64.msi", 64);
  Services().Script({{"path", "/x64/module/edit"}, {"redirect", "/edit-14.0.1-x64.msi"}});
  Downloader downloader(Services().Url("/x64/module/edit"), {}, settings);
  // The requested address ends in "edit"; the name comes from the address the redirect leads to.
  EXPECT_EQ(downloader.SetTargetFolder(L"C:\\Downloads\\new").wstring(), L"C:\\Downloads\\new\\edit-14.0.1-x64.msi");
  downloader.Download();
  EXPECT_TRUE(fs::exists(fs::path(L"C:\\Downloads\\new\\edit-14.0.1-x64.msi")));

  // Names that would leave the folder, name a device or a stream, or are no name at all.
  for (std::string bad : {"/dir/", "/a:b.msi", "/con.msi", "/x.msi?y=1"}) {
    // The script gets the path without the query, while the downloader below is given the whole
    // address.
    Services().Script({{"path", bad.substr(0, bad.find('?'))}, {"status", 200}, {"body", "x"}});
    Downloader d(Services().Url(bad), {}, settings);
    try {
      d.SetTargetFolder(L"C:\\Downloads");
      // ADD_FAILURE notes the failure and goes on, so one accepted name does not hide the results
      // for the others.
      ADD_FAILURE() << bad;
    } catch (const download_error& e) {
      EXPECT_EQ(e.Code(), 104) << bad;
      EXPECT_EQ(std::string(e.what()), "Failed to query content information from url " + Services().Url(bad));
    }
  }

  // A server that answers with an error status names no file: the status is the failure.
  Services().Script({{"path", "/x64/module/ocr"}, {"status", 404}});
  Downloader missing(Services().Url("/x64/module/ocr"), {}, settings);
  try {
    missing.SetTargetFolder(L"C:\\Downloads");
    ADD_FAILURE() << "a 404 named a file";
  } catch (const http::server_error& e) {
    // The HTTP status is passed on as a server_error, not as the 104 used for an unusable name.
    EXPECT_EQ(e.Code(), 404);
  }
}

// The product's data folder holds the installer's own copy and its settings beside the packages:
// a redirect that names one of them must leave it as it is.
TEST_F(DownloaderTest, ARedirectThatNamesAnotherFileOfTheFolderIsRefused) {
  const fs::path folder(L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation");
  fs::create_directories(folder);
  for (const char* name : {"TarnPDFDesktop14.exe", "app-config.json", "tarn-desktop14-edit-module-14.0.1-x64.msi"}) {
    // The existing files hold 4 bytes and the served ones of the same names 64, so an overwritten
    // file shows in the comparison at the end.
    fs::ofstream(folder / fs::path(name), std::ios::binary) << "mine";
    ServeFile(name, 64);
  }
  ServeFile("tarn-desktop14-startup-14.0.1-x64.msi", 64);
  // rfind with position 0 only looks at the start, so this accepts names that begin with the
  // prefix.
  const Downloader::NameFilter mainPackage = [](const std::string& name) {
    return name.rfind("tarn-desktop14-startup-", 0) == 0;
  };
  // "filtered" tells whether the name filter is passed along, "taken" whether the name must be
  // accepted.
  struct Case { std::string to; bool filtered; bool taken; };
  const Case cases[] = {
      {"TarnPDFDesktop14.exe", false, false},
      {"app-config.json", false, false},
      {"TarnPDFDesktop14.exe", true, false},
      {"tarn-desktop14-edit-module-14.0.1-x64.msi", true, false},  // another module's package
      {"tarn-desktop14-startup-14.0.1-x64.msi", true, true},
  };
  for (const auto& c : cases) {
    Services().Reset();
    Services().Script({{"path", "/x64/module/main"}, {"redirect", "/" + c.to}});
    Downloader downloader(Services().Url("/x64/module/main"), {}, settings);
    const std::string what = c.to + (c.filtered ? " (filtered)" : "");
    try {
      auto target = c.filtered ? downloader.SetTargetFolder(folder, mainPackage) : downloader.SetTargetFolder(folder);
      // Reached only when the name was accepted. Together with the opposite check in the handler,
      // each case fails if it takes the wrong branch.
      EXPECT_TRUE(c.taken) << what;
      EXPECT_EQ(target, folder / fs::path(c.to));
      downloader.Download();
    } catch (const download_error& e) {
      EXPECT_FALSE(c.taken) << what;
      EXPECT_EQ(e.Code(), 106) << what;
      EXPECT_EQ(std::string(e.what()), "The server named the file \"" + c.to +
                                           "\", which is not expected from url " + Services().Url("/x64/module/main"));
      // Nothing left to download into: the target was never set.
      EXPECT_THROW(downloader.Download(), download_error) << what;
    }
    // A refused name must not be fetched at all; an accepted one is fetched exactly once.
    EXPECT_EQ(GetsOf("/" + c.to), c.taken ? 1u : 0u) << what;
  }
  for (const char* name : {"TarnPDFDesktop14.exe", "app-config.json", "tarn-desktop14-edit-module-14.0.1-x64.msi"})
    EXPECT_EQ(ReadHostFile(machine->Host((folder / fs::path(name)).wstring())), "mine") << name;
  EXPECT_EQ(fs::file_size(folder / fs::path("tarn-desktop14-startup-14.0.1-x64.msi")), 64u);
}

TEST_F(DownloaderTest, WithoutTargetNothingIsRequested) {
  Downloader downloader(Services().Url("/x86/module/main"), {}, settings);
  try {
    downloader.Download();
    FAIL();
  } catch (const download_error& e) {
    EXPECT_EQ(e.Code(), 103);
    EXPECT_EQ(std::string(e.what()), u8"Can\u2019t download installation package because target path is empty");
    EXPECT_EQ(e.Url(), Services().Url("/x86/module/main"));
  }
  // The missing target is noticed before the clock starts and before the server is asked anything.
  EXPECT_EQ(downloader.GetStartTick(), 0u);
  EXPECT_TRUE(Services().Requests().empty());
}

TEST_F(DownloaderTest, RefusesASmallDriveBeforeTransferring) {
  // 5,000 bytes against the 4,000 free on D: from Facts; the 3,000 of small.msi further down fit.
  ServeFile("ocr.msi", 5000);
  Downloader downloader(Services().Url("/ocr.msi"), {}, settings);
  downloader.SetTargetPath(L"D:\\downloads\\ocr.msi");
  try {
    downloader.Download();
    FAIL();
  } catch (const download_error& e) {
    EXPECT_EQ(e.Code(), 105);
    // The message shows the folder with its backslash doubled, hence four in this literal, while
    // Path() below returns the plain path.
    EXPECT_EQ(std::string(e.what()), "There is not enough space on \"D:\\\\downloads\"");
    EXPECT_EQ(e.Path(), L"D:\\downloads\\ocr.msi");
  }
  // Only GET is counted: the size may be asked for, but no content may be transferred.
  EXPECT_EQ(GetsOf("/ocr.msi"), 0u);
  EXPECT_TRUE(fs::exists(fs::path(L"D:\\downloads")));  // made before the test of its drive
  EXPECT_FALSE(fs::exists(fs::path(L"D:\\downloads\\ocr.msi")));

  // A file that fits goes through, and so does one whose server announces no length.
  ServeFile("small.msi", 3000);
  Downloader fits(Services().Url("/small.msi"), {}, settings);
  fits.SetTargetPath(L"D:\\downloads\\small.msi");
  EXPECT_NO_THROW(fits.Download());
  Services().Script({{"path", "/unsized.msi"}, {"file", "small.msi"}, {"chunked", true}});
  Downloader unsized(Services().Url("/unsized.msi"), {}, settings);
  unsized.SetTargetPath(L"D:\\downloads\\unsized.msi");
  // Without an announced length there is nothing to compare with the free space, so the download
  // has to go ahead.
  EXPECT_EQ(unsized.QueryContentInfo().contentLength, -1);
  EXPECT_NO_THROW(unsized.Download());
  EXPECT_EQ(fs::file_size(fs::path(L"D:\\downloads\\unsized.msi")), 3000u);
}

TEST_F(DownloaderTest, BodyCutShortFailsAndLeavesNoFile) {
  ServeFile("cut.msi", 100 * 1024);
  // Only GET is cut, after 30,000 of 102,400 bytes; a HEAD request is not touched by this script.
  Services().Script({{"path", "/cut.msi"}, {"method", "GET"}, {"file", "cut.msi"}, {"cut_after", 30000}});
  Downloader downloader(Services().Url("/cut.msi"), {}, settings);
  downloader.SetTargetPath(L"C:\\dl\\cut.msi");
  try {
    downloader.Download();
    FAIL();
  } catch (const http::connection_error& e) {
    // libcurl reports this code when the connection ends before the announced length has arrived.
    EXPECT_EQ(e.Code(), CURLE_PARTIAL_FILE);
    EXPECT_EQ(e.Url(), Services().Url("/cut.msi"));
  }
  EXPECT_FALSE(fs::exists(fs::path(L"C:\\dl\\cut.msi")));
  // The end time is set for a failed download as well.
  EXPECT_GT(downloader.GetEndTick(), 0u);
}

// The body reaches the file whole whatever size it has against the writes' megabyte, and a file
// that cannot take it all (here the host's limit on a file's size) fails the download and leaves
// nothing: during the transfer, or only with its last bytes.
TEST_F(DownloaderTest, TheWholeBodyIsWrittenAndAFileThatCannotTakeItFailsTheDownload) {
  // 2,109,497 bytes: two full megabytes and a rest, so the last, partly filled write is tested as
  // well.
  const size_t whole = 2 * 1024 * 1024 + 12345;
  ServeFile("big.msi", whole);
  {
    Downloader downloader(Services().Url("/big.msi"), {}, settings);
    const auto target = downloader.SetTargetPath(L"C:\\dl\\big.msi");
    downloader.Download();
    EXPECT_EQ(ReadHostFile(machine->Host(target.wstring())), Pattern(whole));
  }
  struct Case {
    const char* name;
    size_t size, limit;
  };
  // The limit of 1,536 KiB falls inside the second megabyte and is met while data still arrives.
  // The 300 KiB body never fills a megabyte, so its 200 KiB limit is met only by the final write.
  // Both must end in the same error.
  for (const Case& c : {Case{"during the transfer", whole, 1536 * 1024}, Case{"at its end", 300 * 1024, 200 * 1024}}) {
    ServeFile("limited.msi", c.size);
    Downloader downloader(Services().Url("/limited.msi"), {}, settings);
    downloader.SetTargetPath(L"C:\\dl\\limited.msi");
    bool failed = false;
    {
      // The inner block ends the limit before the checks and before the next case serves its file.
      winsim::testing::HostFileSizeLimit limit(c.limit);
      ASSERT_TRUE(limit.ok()) << c.name;
      try {
        downloader.Download();
      } catch (const http::connection_error& e) {
        failed = true;
        EXPECT_EQ(e.Code(), CURLE_WRITE_ERROR) << c.name;
      }
    }
    EXPECT_TRUE(failed) << c.name;
    EXPECT_FALSE(fs::exists(fs::path(L"C:\\dl\\limited.msi"))) << c.name;
  }
}

TEST_F(DownloaderTest, ALinkToAFileOrAnotherProtocolIsRefusedBeforeAnythingIsWritten) {
  ServeFile("secret.txt", 100);
  // The file exists on the host, so a refusal cannot be put down to a missing file.
  const std::string host = ServedFolder() + "/secret.txt";
  for (const std::string& link : {"file://" + host, std::string("ftp://127.0.0.1:1/x.msi")}) {
    Downloader downloader(link, {}, settings);
    downloader.SetTargetPath(L"C:\\dl\\x.msi");
    try {
      downloader.Download();
      FAIL() << link;
    } catch (const http::connection_error& e) {
      // Port 1 of the ftp link need not answer: the code must be that of a refused protocol, not
      // of a failed connection.
      EXPECT_EQ(e.Code(), CURLE_UNSUPPORTED_PROTOCOL) << link;
    }
    EXPECT_FALSE(fs::exists(fs::path(L"C:\\dl\\x.msi"))) << link;
  }
}

TEST_F(DownloaderTest, CancelFromAnotherThreadAtAnyMoment) {
  ServeFile("slow.msi", 200 * 1024);
  // 200 KiB at 400 KiB a second take about half a second, so even the longest delay, 150 ms, falls
  // inside the transfer.
  Services().Script({{"path", "/slow.msi"}, {"method", "GET"}, {"file", "slow.msi"}, {"rate", 400 * 1024}});
  Downloader downloader(Services().Url("/slow.msi"), {}, settings);
  downloader.SetTargetPath(L"C:\\dl\\slow.msi");
  downloader.QueryContentInfo();
  // From before Download is called, through its preparation, to the middle of the transfer.
  for (int delayMs : {-1, 0, 1, 3, 10, 50, 150}) {
    // A cancel made before Download starts must not be lost: the download that follows has to end
    // with it.
    if (delayMs < 0) downloader.Cancel();
    // The thread is started for -1 too, where it returns at once, so that join is valid in each
    // round. All rounds share one downloader, which must be usable again after each cancel.
    std::thread canceller([&] {
      if (delayMs < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      downloader.Cancel();
    });
    EXPECT_THROW(downloader.Download(), http::cancel_error) << delayMs;
    canceller.join();
    EXPECT_FALSE(fs::exists(fs::path(L"C:\\dl\\slow.msi"))) << delayMs;
  }
  // A cancel is used up by the download it ended.
  Services().Reset();
  // The same downloader and address must now succeed without a new cancel.
  ServeFile("slow.msi", 20 * 1024);
  EXPECT_NO_THROW(downloader.Download());
}

// A server slow to name the file does not hold a stop: the question ends as cancelled, and the
// cancel is used up by it.
TEST_F(DownloaderTest, ACancelEndsTheQuestionForTheFileName) {
  ServeFile("edit-14.0.1-x64.msi", 64);
  // The first HEAD is held for 20 seconds and matches once; later requests for the path get the
  // redirect from the second entry without delay.
  Services().Script(nlohmann::json::array(
      {{{"path", "/x64/module/edit"}, {"method", "HEAD"}, {"times", 1}, {"delay_ms", 20000},
        {"redirect", "/edit-14.0.1-x64.msi"}},
       {{"path", "/x64/module/edit"}, {"redirect", "/edit-14.0.1-x64.msi"}}}));
  Downloader downloader(Services().Url("/x64/module/edit"), {}, settings);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    downloader.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(downloader.SetTargetFolder(L"C:\\Downloads"), http::cancel_error);
  canceller.join();
  // The limit is half the scripted delay, so passing it means that the cancel ended the wait and
  // not the server's answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(downloader.SetTargetFolder(L"C:\\Downloads").wstring(), L"C:\\Downloads\\edit-14.0.1-x64.msi");
}

TEST_F(DownloaderTest, PauseHoldsTheTransferAndResumeFinishesIt) {
  ServeFile("paused.msi", 256 * 1024);
  // 256 KiB at 1 MiB a second last about a quarter of a second; the pause has to fall into that
  // time.
  Services().Script({{"path", "/paused.msi"}, {"method", "GET"}, {"file", "paused.msi"}, {"rate", 1024 * 1024}});
  // Atomic because the progress callback sets it on the worker thread while this thread polls it.
  std::atomic<bool> started{false};
  Downloader downloader(Services().Url("/paused.msi"), [&](unsigned, double, double) { started = true; }, settings);
  downloader.SetTargetPath(L"C:\\dl\\paused.msi");
  // The expectation also catches: an exception that left the thread's function would end the whole
  // test program.
  std::thread worker([&] { EXPECT_NO_THROW(downloader.Download()); });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  downloader.Pause(true);
  // Bytes already on their way may still arrive: wait until the count stands still.
  uint32_t held = ~0u;
  // Ends when two readings 150 ms apart agree, or after 50 rounds, about 7.5 seconds. The starting
  // value cannot equal a real count, so at least one round runs.
  for (int i = 0; i < 50 && downloader.GetReceivedBytes() != held; ++i) {
    held = downloader.GetReceivedBytes();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  // At the scripted rate, 300 ms would be enough for the whole file, so a transfer that was still
  // running would show here.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(downloader.GetReceivedBytes(), held);
  // Proves that the pause caught the transfer in the middle; a finished download would hold its
  // count as well.
  EXPECT_LT(held, 256u * 1024);
  downloader.Pause(false);
  worker.join();
  EXPECT_EQ(downloader.GetReceivedBytes(), 256u * 1024);
  EXPECT_EQ(ReadHostFile(machine->Host(L"C:\\dl\\paused.msi")), Pattern(256 * 1024));
}

TEST_F(DownloaderTest, UrlEscapingTouchesOnlyBlanks) {
  // The existing escape %41, the query and the fragment stay as they are; only the two blanks
  // change.
  EXPECT_EQ(EscapeUrl("http://h/a b/c%41?x=1 2#f"), "http://h/a%20b/c%41?x=1%202#f");
  EXPECT_EQ(EscapeUrl(""), "");
  ServeFile("with blank.msi", 10);
  Downloader downloader(Services().Url("/with blank.msi"), {}, settings);
  downloader.SetTargetPath(L"C:\\dl\\blank.msi");
  downloader.Download();
  // The two spellings are added up, so it does not matter which one the server records; two
  // requests are expected in all.
  EXPECT_EQ(Services().RequestsTo("/with%20blank.msi").size() + Services().RequestsTo("/with blank.msi").size(), 2u);

  const std::string longUrl = "http://h/" + std::string(2074, 'a');  // 2,083 characters fit
  EXPECT_NO_THROW(Downloader(longUrl, {}, settings));
  try {
    // One character more is refused by the constructor, with code 102 and an empty message.
    Downloader tooLong(longUrl + " ", {}, settings);
    FAIL();
  } catch (const download_error& e) {
    EXPECT_EQ(e.Code(), 102);
    EXPECT_STREQ(e.what(), "");
  }
  // SetUrl applies the same limit to a downloader that was made without an address.
  Downloader later({}, settings);
  EXPECT_THROW(later.SetUrl(longUrl + "b"), download_error);
}
