// What a server can do to a download besides sending the file: stop sending, never answer,
// redirect in circles, announce more than the disk holds, or send a small body that inflates.
#include "support.h"

#include "Downloader.h"

#include <winsim/filesystem.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

using namespace nettest;
namespace fs = winsim::filesystem;

namespace {

class TransferLimitsTest : public NetworkTest {
 protected:
  nlohmann::json Facts() override {
    // D: is a small drive: 1 MB free.
    return {{"drives", nlohmann::json::array({{{"letter", "C"}, {"type", "fixed"}, {"host", "drive_c"}},
                                              {{"letter", "D"}, {"type", "fixed"}, {"host", "drive_d"},
                                               {"total_bytes", 1 << 21}, {"free_bytes", 1 << 20}}})}};
  }
  void SetUp() override {
    NetworkTest::SetUp();
    http::TransferLimits shortened;
    shortened.connectTimeoutSeconds = 5;
    shortened.stallSeconds = 1;
    http::SetTransferLimits(shortened);
  }
  void TearDown() override {
    http::SetTransferLimits(http::TransferLimits());
    NetworkTest::TearDown();
  }
  static double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

}  // namespace

// A body that stops half-way and a server that accepts and never answers both end with a
// time-out after the stall time, and leave no file behind.
TEST_F(TransferLimitsTest, AStalledOrSilentServerTimesOut) {
  ServeFile("stall.msi", 200 * 1024);
  struct Case { const char* what; nlohmann::json script; };
  const Case cases[] = {
      {"stalled body", {{"path", "/stall.msi"}, {"method", "GET"}, {"file", "stall.msi"}, {"stall_after", 50000}}},
      {"silent server", {{"path", "/stall.msi"}, {"method", "GET"}, {"file", "stall.msi"}, {"delay_ms", 20000}}},
  };
  for (const auto& c : cases) {
    Services().Reset();
    Services().Script(c.script);
    Downloader downloader(Services().Url("/stall.msi"), {}, settings);
    downloader.SetTargetPath(L"C:\\dl\\stall.msi");
    const auto start = std::chrono::steady_clock::now();
    try {
      downloader.Download();
      ADD_FAILURE() << c.what;
    } catch (const http::connection_error& e) {
      EXPECT_EQ(e.Code(), CURLE_OPERATION_TIMEDOUT) << c.what << ": " << e.what();
    }
    EXPECT_LT(SecondsSince(start), 10.0) << c.what;
    EXPECT_FALSE(fs::exists(fs::path(L"C:\\dl\\stall.msi"))) << c.what;
  }
}

// A pause that the user asked for is no stall: it may last longer than the stall time.
TEST_F(TransferLimitsTest, APauseLongerThanTheStallTimeIsNoStall) {
  ServeFile("paused.msi", 256 * 1024);
  Services().Script({{"path", "/paused.msi"}, {"method", "GET"}, {"file", "paused.msi"}, {"rate", 512 * 1024}});
  std::atomic<bool> started{false};
  Downloader downloader(Services().Url("/paused.msi"), [&](unsigned, double, double) { started = true; }, settings);
  downloader.SetTargetPath(L"C:\\dl\\paused.msi");
  std::thread worker([&] { EXPECT_NO_THROW(downloader.Download()); });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  downloader.Pause(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  downloader.Pause(false);
  worker.join();
  EXPECT_EQ(downloader.GetReceivedBytes(), 256u * 1024);
}

TEST_F(TransferLimitsTest, RedirectsEndAfterTen) {
  ServeFile("chained.msi", 100);
  // Ten hops reach the file; a loop is given up after the tenth.
  nlohmann::json chain = nlohmann::json::array();
  for (int i = 0; i < 10; ++i)
    chain.push_back({{"path", "/hop" + std::to_string(i)},
                     {"redirect", i == 9 ? std::string("/chained.msi") : "/hop" + std::to_string(i + 1)}});
  chain.push_back({{"path", "/loop"}, {"redirect", "/loop"}});
  Services().Script(chain);

  Downloader chained(Services().Url("/hop0"), {}, settings);
  EXPECT_EQ(chained.SetTargetFolder(L"C:\\dl").wstring(), L"C:\\dl\\chained.msi");
  EXPECT_NO_THROW(chained.Download());

  Downloader looped(Services().Url("/loop"), {}, settings);
  try {
    looped.SetTargetFolder(L"C:\\dl");
    FAIL();
  } catch (const http::connection_error& e) {
    EXPECT_EQ(e.Code(), CURLE_TOO_MANY_REDIRECTS) << e.what();
  }
  EXPECT_EQ(Services().RequestsTo("/loop").size(), 11u);
  try {
    http::CreateClient(settings)->DownloadToFile(Services().Url("/loop"), "C:\\dl\\loop.msi", {});
    FAIL();
  } catch (const http::connection_error& e) {
    EXPECT_EQ(e.Code(), CURLE_TOO_MANY_REDIRECTS) << e.what();
  }
  EXPECT_EQ(Services().RequestsTo("/loop").size(), 22u);
}

// The stored length keeps its 32 bits; the space test takes the whole length.
TEST_F(TransferLimitsTest, LengthsOf2GiBAndMoreAreTestedAgainstTheSpaceWhole) {
  struct Case { const char* length; int32_t stored; };
  const Case cases[] = {{"2147483648", INT32_MIN}, {"3000000000", -1294967296}, {"4294967297", 1},
                        {"4294967296", 0}};
  for (const auto& c : cases) {
    Services().Reset();
    Services().Script({{"path", "/huge.msi"}, {"method", "HEAD"}, {"headers", {{"Content-Length", c.length}}}});
    Downloader downloader(Services().Url("/huge.msi"), {}, settings);
    EXPECT_EQ(downloader.QueryContentInfo().contentLength, c.stored) << c.length;
    EXPECT_EQ(downloader.QueryContentInfo().fullContentLength, std::stoll(c.length)) << c.length;
    downloader.SetTargetPath(L"D:\\dl\\huge.msi");
    try {
      downloader.Download();
      ADD_FAILURE() << c.length;
    } catch (const download_error& e) {
      EXPECT_EQ(e.Code(), 105) << c.length;
    }
    size_t gets = 0;
    for (const auto& r : Services().RequestsTo("/huge.msi")) gets += r["method"] == "GET";
    EXPECT_EQ(gets, 0u) << c.length;
  }
}

// 20 MB of zeros are about 20 KB of gzip: no encoding is asked for, and a body that comes
// encoded anyway is refused instead of inflated onto the disk.
TEST_F(TransferLimitsTest, AnEncodedBodyIsRefusedNotInflated) {
  const std::string bomb = ServedFolder() + "/bomb.gz";
  ASSERT_EQ(std::system(("head -c 20000000 /dev/zero | gzip -9 > '" + bomb + "'").c_str()), 0);
  Services().Script({{"path", "/bomb.msi"}, {"file", "bomb.gz"}, {"headers", {{"Content-Encoding", "gzip"}}}});
  Downloader downloader(Services().Url("/bomb.msi"), {}, settings);
  downloader.SetTargetPath(L"C:\\dl\\bomb.msi");
  try {
    downloader.Download();
    FAIL();
  } catch (const http::connection_error& e) {
    EXPECT_EQ(e.Code(), CURLE_BAD_CONTENT_ENCODING) << e.what();
  }
  EXPECT_FALSE(fs::exists(fs::path(L"C:\\dl\\bomb.msi")));
  for (const auto& r : Services().RequestsTo("/bomb.msi")) {
    if (r["method"] == "GET") {
      EXPECT_FALSE(r["headers"].contains("accept-encoding"));
    }
  }

  // The same client's service requests still take every encoding, within a bound of memory.
  ServeFile("small.msi", 10);
  auto client = http::CreateClient(settings);
  client->DownloadToFile(Services().Url("/small.msi"), "C:\\dl\\small.msi", {});
  http::RequestInfo request;
  request.url = Services().Url("/bomb.msi");
  EXPECT_THROW(client->Request(request, nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr),
               http::connection_error);
  ASSERT_EQ(std::system(("printf '{\"a\":1}' | gzip > '" + ServedFolder() + "/small.json.gz'").c_str()), 0);
  Services().Script({{"path", "/json"}, {"file", "small.json.gz"}, {"headers", {{"Content-Encoding", "gzip"}}}});
  request.url = Services().Url("/json");
  EXPECT_EQ(client->Request(request, nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr).body, "{\"a\":1}");
}
