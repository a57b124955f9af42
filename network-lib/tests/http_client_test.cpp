/*
 * Runs the HTTP client against local fake web and proxy listeners and checks both what the caller
 * gets back and what the listeners recorded. Each fixture test scripts answers or serves files,
 * adjusts the shared settings object, makes a client from it, and then reads the response, the
 * typed exception or the request log. Failures in transport surface as connection or cancel errors
 * carrying a curl code, while HTTP error statuses are either returned or thrown as server errors,
 * depending on the operation. Proxy credentials are keyed by port, so several tests use the log to
 * prove that one proxy's secrets do not reach another.
 */
#include "support.h"

#include "ClientImpl.h"

#include <winsim/filesystem.h>
#include <winsim/machine.h>

#include <curl/curl.h>

#include <fstream>

using namespace nettest;
namespace fs = winsim::filesystem;

namespace {

class HttpClientTest : public NetworkTest {
 protected:
  // Makes a new client on every call, so a change to settings between two calls applies to the
  // second one. An HTTP error status comes back in the response; a failed transfer throws.
  http::ResponseInfo Get(const std::string& url) {
    http::RequestInfo request;
    request.url = url;
    return http::CreateClient(settings)->Request(request, nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr);
  }
};

// Error has to be named by the caller, while F is deduced. The exception is caught by reference
// but returned as a copy, so the checks can run after the handler has ended. An exception of an
// unrelated type passes through and fails the test by itself.
template <class Error, class F>
Error Catch(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  // There is no Error to return here, so after recording the failure the helper must throw to
  // leave the test. The throw sits outside the try block, so Catch cannot mistake it for the
  // expected error.
  ADD_FAILURE() << "nothing thrown";
  throw std::logic_error("nothing thrown");
}

// A port nothing listens on: one that was just freed.
int ClosedPort() {
  // A separate set of services is started and stopped, which leaves the fixture's own listeners
  // running.
  e2e::FakeServices other;
  int port = other.Ports().http;
  other.Stop();
  return port;
}

}  // namespace

TEST(HttpErrors, StatusTexts) {
  // The wording is the library's own and differs in places from the usual reason phrases, as 408
  // and 503 show. A status without a text, such as 418, yields just the number with no
  // parentheses.
  const std::pair<long, const char*> cases[] = {
      {400, "HTTP Error 400 (Bad Request)"},       {401, "HTTP Error 401 (Unauthorized)"},
      {404, "HTTP Error 404 (Not Found)"},         {407, "HTTP Error 407 (Proxy Authentication Required)"},
      {408, "HTTP Error 408 (Request Time-Out)"},  {503, "HTTP Error 503 (Service Temporarily Unavailable)"},
      {507, "HTTP Error 507 (Insufficient Storage)"}, {418, "HTTP Error 418"}};
  for (const auto& [status, text] : cases) EXPECT_EQ(http::StatusText(status), text) << status;
}

TEST(HttpErrors, CurlCodesBecomeTheFamilyWithTheirMessages) {
  struct Case {
    int code;
    std::string message;
  };
  // Codes 7 and 5 have fixed texts. Code 60 gets an SSL prefix and 28 the general form, both
  // followed by the number and curl's own description, which is fetched at run time so that the
  // test holds across curl releases.
  const Case cases[] = {
      {7, "Couldn't connect to server"},
      {5, "Couldn't resolve proxy name"},
      {60, std::string("Unable to establish SSL connection. Curl error:60 ") + curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)},
      {28, std::string("Curl error:28 ") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)},
  };
  for (const auto& c : cases) {
    auto e = Catch<http::connection_error>([&] { http::ThrowOnCurlError(c.code, "http://x/"); });
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(e.what(), c.message);
    EXPECT_EQ(e.Url(), "http://x/");
  }
  // Code 0 means success and must not throw. Code 42, curl's abort by callback, is the one that
  // becomes a cancel_error instead of a connection_error.
  EXPECT_NO_THROW(http::ThrowOnCurlError(0, "u"));
  auto cancel = Catch<http::cancel_error>([] { http::ThrowOnCurlError(42, "u"); });
  EXPECT_EQ(cancel.Code(), 42);
  EXPECT_STREQ(cancel.what(), "An operation was cancelled by a user.");
  // A clone handed to another thread is still the most-derived error.
  std::shared_ptr<http::rest_error> clone = cancel.Clone();
  EXPECT_NE(dynamic_cast<http::cancel_error*>(clone.get()), nullptr);
  EXPECT_EQ(clone->Url(), "u");
  http::server_error server(500, "", "");
  EXPECT_STREQ(server.what(), "HTTP Error 500 (Internal Server Error)");
  EXPECT_NE(dynamic_cast<http::server_error*>(server.Clone().get()), nullptr);
}

TEST_F(HttpClientTest, RequestReturnsErrorStatusesWhileDownloadAndUploadThrowThem) {
  // One scripted 404 serves all three operations. Request returns it with its body and throws only
  // when ThrowOnError is called; the download and the upload throw it themselves, with the HTTP
  // status as the code.
  Services().Script({{"path", "/missing"}, {"status", 404}, {"body", "no such thing"}});
  auto response = Get(Services().Url("/missing"));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "no such thing");
  EXPECT_THROW(response.ThrowOnError(), http::server_error);

  auto client = http::CreateClient(settings);
  auto download = Catch<http::server_error>([&] { client->DownloadToFile(Services().Url("/missing"), "C:\\x.bin", {}); });
  EXPECT_EQ(download.Code(), 404);
  EXPECT_STREQ(download.what(), "HTTP Error 404 (Not Found)");
  auto upload = Catch<http::server_error>(
      [&] { client->UploadForm(Services().Url("/missing"), {{{http::FormFieldType::Name, "a"}, {http::FormFieldType::Contents, "b"}}}, {}); });
  EXPECT_EQ(upload.Code(), 404);
  EXPECT_STREQ(upload.what(), "HTTP Error 404 (Not Found)");
  // The client stays usable after its errors.
  ServeFile("after.txt", 10);
  EXPECT_EQ(Get(Services().Url("/after.txt")).status, 200);
}

TEST_F(HttpClientTest, RequestSendsMethodHeadersInOrderAndBodyAndParsesHeaders) {
  Services().Script({{"path", "/echo"}, {"status", 201}, {"body", "ok"}, {"headers", {{"X-Answer", "forty two"}}}});
  settings->userAgent = "TestAgent/1";
  http::RequestInfo request;
  request.method = "POST";
  request.url = Services().Url("/echo");
  request.headers = {{"accept", "*/*"}, {"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
  request.body = R"({"a":1})";
  auto response =
      http::CreateClient(settings)->Request(request, nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "ok");
  EXPECT_EQ(response.headers["X-Answer"], "forty two");

  auto records = Services().RequestsTo("/echo");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["method"], "POST");
  EXPECT_EQ(records[0]["body"], R"({"a":1})");
  // The log is read by lower-case header names, although the request spelled this one
  // Content-Type. It also masks the authorization value, so the test can prove the scheme arrived
  // but not the token.
  EXPECT_EQ(records[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(records[0]["headers"]["user-agent"], "TestAgent/1");
  EXPECT_EQ(records[0]["headers"]["authorization"], "Bearer [redacted]");
}

TEST_F(HttpClientTest, EmptyUrlFailsBeforeAnythingIsSent) {
  // All five operations run on one client made without settings, so the URL check must work
  // without them and must leave the client able to report the same error again. The empty form in
  // the upload case shows that the URL is judged first.
  auto client = http::CreateClient(nullptr);
  for (auto op : std::vector<std::function<void()>>{
           [&] { client->GetContentInfo(""); },
           [&] { client->DownloadToFile("", "C:\\empty.bin", {}); },
           [&] { client->UploadForm("", {}, {}); },
           [&] { client->CheckConnection(""); },
           [&] { client->Request({}, nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr); }}) {
    auto e = Catch<http::connection_error>(op);
    EXPECT_EQ(e.Code(), 3);
    EXPECT_STREQ(e.what(), "URL is empty");
  }
  EXPECT_TRUE(Services().Requests().empty());
}

TEST_F(HttpClientTest, RedirectsAreFollowedButNeverFromHttpsToHttp) {
  ServeFile("target.msi", 100);
  // The service puts its own port in place of {http}. The name, length and effective URL checked
  // below therefore describe the target, not the redirecting address.
  Services().Script({{"path", "/go"}, {"redirect", "http://127.0.0.1:{http}/target.msi"}});
  auto info = http::CreateClient(settings)->GetContentInfo(Services().Url("/go"));
  EXPECT_EQ(info.effectiveUrl, Services().Url("/target.msi"));
  EXPECT_EQ(info.fileName, "target.msi");
  EXPECT_EQ(info.contentLength, 100);

  Services().Script({{"path", "/secure-go"}, {"redirect", "http://127.0.0.1:{http}/target.msi"}});
  auto e = Catch<http::connection_error>([&] { Get(Services().Url("/secure-go", "https")); });
  EXPECT_EQ(e.Code(), CURLE_UNSUPPORTED_PROTOCOL);
  // A count of one proves the refused redirect stopped before the plain HTTP target was contacted,
  // rather than failing after the answer arrived.
  EXPECT_TRUE(Services().RequestsTo("/target.msi").size() == 1u);  // only the HEAD of the first case

  Services().Script({{"path", "/up"}, {"redirect", "https://127.0.0.1:{https}/target.msi"}});
  EXPECT_EQ(Get(Services().Url("/up")).status, 200);
}

TEST_F(HttpClientTest, ContentInfoNamesTheFileAndGivesMinusOneWithoutLength) {
  ServeFile("pkg.msi", 1234);
  auto client = http::CreateClient(settings);
  auto info = client->GetContentInfo(Services().Url("/pkg.msi"));
  EXPECT_EQ(info.fileName, "pkg.msi");
  EXPECT_EQ(info.contentLength, 1234);
  // The file name is taken from what follows the last slash of the path, so a path ending in a
  // slash gives an empty name.
  Services().Script({{"path", "/folder/"}, {"status", 200}, {"body", "index"}});
  EXPECT_EQ(client->GetContentInfo(Services().Url("/folder/")).fileName, "");
  // A chunked answer carries no Content-Length. The file behind it still has 1234 bytes, but the
  // client must report -1 instead of a guess or zero.
  Services().Script({{"path", "/stream.msi"}, {"file", "pkg.msi"}, {"chunked", true}});
  EXPECT_EQ(client->GetContentInfo(Services().Url("/stream.msi")).contentLength, -1);
}

TEST_F(HttpClientTest, CertificatesAreCheckedAgainstTheMachineRootsUnlessVerifyPeerIsOff) {
  ServeFile("tls.txt", 16);
  EXPECT_EQ(Get(Services().Url("/tls.txt", "https")).status, 200);
  auto untrusted = Catch<http::connection_error>([&] { Get(Services().Url("/tls.txt", "https_untrusted")); });
  EXPECT_EQ(untrusted.Code(), CURLE_PEER_FAILED_VERIFICATION);
  // Comparing rfind at position 0 with 0 tests for a prefix only; the rest of the message is
  // curl's text and may vary.
  EXPECT_EQ(std::string(untrusted.what()).rfind("Unable to establish SSL connection. Curl error:60 ", 0), 0u);
  // No settings at all checks too.
  EXPECT_THROW(http::CreateClient(nullptr)->GetContentInfo(Services().Url("/tls.txt", "https_untrusted")),
               http::connection_error);

  settings->verifyPeer = false;
  EXPECT_EQ(Get(Services().Url("/tls.txt", "https_untrusted")).status, 200);
  auto client = http::CreateClient(settings);
  EXPECT_EQ(client->GetContentInfo(Services().Url("/tls.txt", "https_untrusted")).contentLength, 16);
  EXPECT_NO_THROW(client->CheckConnection(Services().Url("/", "https_untrusted")));
}

TEST_F(HttpClientTest, AMachineThatTrustsNoRootAcceptsNoServer) {
  // The old machine is destroyed first because assigning directly would construct the new one
  // while the old one still existed.
  machine.reset();
  machine = std::make_unique<winsim::testing::FreshMachine>();
  ServeFile("tls.txt", 16);
  EXPECT_THROW(Get(Services().Url("/tls.txt", "https")), http::connection_error);
}

TEST_F(HttpClientTest, ProxyListFallsThroughToAProxyThatAsksForCredentials) {
  ServeFile("via.txt", 32);
  const int refused = ClosedPort();
  const int second = PortOf(Services().ProxyAddress("proxy2"));
  Services().SetProxy({{"proxy", "proxy2"}, {"mode", "basic"}, {"user", "u"}, {"password", "p"}});
  settings->proxies = {{refused, "127.0.0.1"}, {second, "127.0.0.1"}};
  // The two ports get different credentials, so handing the first proxy's pair to the second would
  // show up as user "first" in the log.
  settings->credentials[refused] = {"first", "not-for-the-second"};
  settings->credentials[second] = {"u", "p"};

  auto response = Get(Services().Url("/via.txt"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body.size(), 32u);

  bool sawValid = false;
  for (const auto& r : Services().Requests()) {
    // Requests logged without credentials are skipped, so an initial attempt before the proxy's
    // challenge does no harm. At least one valid pair must still be seen, or the loop would pass
    // without checking anything.
    if (!r.contains("credentials") || r["listener"] != "proxy2") continue;
    EXPECT_EQ(r["credentials"]["user"], "u");
    sawValid = sawValid || r["credentials"]["valid"] == true;
  }
  EXPECT_TRUE(sawValid);
}

// A client made a moment after another speaks to the same server over the connection the first
// left open, as the system's web stack does for a process. Through a proxy each client makes its
// own tunnel, so the proxy hears the credentials each one was given.
TEST_F(HttpClientTest, ClientsShareOpenConnectionsButNotProxyTunnels) {
  ServeFile("pooled.txt", 4);
  for (const char* listener : {"http", "https"}) {
    const std::string url = Services().Url("/pooled.txt", listener);
    ASSERT_EQ(Get(url).status, 200);
    ASSERT_EQ(Get(url).status, 200);
    const auto records = Services().RequestsTo("/pooled.txt");
    ASSERT_GE(records.size(), 2u);
    // The last two records are compared because the log keeps growing: after the https pass it can
    // also hold the two requests of the http pass.
    EXPECT_EQ(records[records.size() - 1]["connection"], records[records.size() - 2]["connection"]) << listener;
  }

  const int proxy = PortOf(Services().ProxyAddress());
  Services().SetProxy({{"mode", "basic"}, {"user", "u"}, {"password", "right"}});
  settings->proxies = {{proxy, "127.0.0.1"}};
  settings->credentials[proxy] = {"u", "right"};
  const std::string url = Services().Url("/pooled.txt", "https");
  EXPECT_EQ(Get(url).status, 200);
  settings->credentials[proxy] = {"u", "wrong"};
  // With a shared tunnel this request would succeed over the one opened with the right password.
  // Its failure shows that the new client had to authenticate again.
  EXPECT_THROW(Get(url), http::connection_error);
  settings->credentials[proxy] = {"u", "right"};
  EXPECT_EQ(Get(url).status, 200);
  int tunnels = 0;
  for (const auto& r : Services().Requests())
    if (r["listener"] == "proxy" && r["method"] == "CONNECT" && r.value("status", 0) == 200) ++tunnels;
  // Three clients connect, with right, wrong and right passwords; only the first and third get a
  // 200 for CONNECT, hence two.
  EXPECT_EQ(tunnels, 2);
}

TEST_F(HttpClientTest, ProxyThatKeepsRefusingCredentialsEndsWithCode5) {
  ServeFile("via.txt", 32);
  const int proxy = PortOf(Services().ProxyAddress());
  Services().SetProxy({{"mode", "basic"}, {"user", "u"}, {"password", "right"}});
  settings->proxies = {{proxy, "127.0.0.1"}};
  settings->credentials[proxy] = {"u", "wrong"};
  auto e = Catch<http::connection_error>([&] { Get(Services().Url("/via.txt")); });
  EXPECT_EQ(e.Code(), 5);
  EXPECT_STREQ(e.what(), "Couldn't resolve proxy name");

  // The next proxy in the list never sees what was meant for the one before.
  const int second = PortOf(Services().ProxyAddress("proxy2"));
  // Only the first proxy was set to demand credentials, and none are stored for this port. The
  // request falls through to it and succeeds, and its log entries must hold no credentials at all.
  settings->proxies.push_back({second, "127.0.0.1"});
  EXPECT_EQ(Get(Services().Url("/via.txt")).status, 200);
  for (const auto& r : Services().Requests()) {
    if (r["listener"] == "proxy2") {
      EXPECT_FALSE(r.contains("credentials")) << r.dump();
    }
  }
}

TEST_F(HttpClientTest, NtlmProxyTunnelsHttps) {
  ServeFile("ntlm.txt", 20);
  const int proxy = PortOf(Services().ProxyAddress());
  Services().SetProxy({{"mode", "ntlm"}, {"user", "alice"}, {"password", "s3cret"}, {"domain", "CORP"}});
  settings->proxies = {{proxy, "127.0.0.1"}};
  // The domain travels inside the user name, before the backslash, while the proxy is configured
  // with the two apart.
  settings->credentials[proxy] = {"CORP\\alice", "s3cret"};
  auto client = http::CreateClient(settings);
  auto result = client->DownloadToFile(Services().Url("/ntlm.txt", "https"), "C:\\ntlm.txt", {});
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(ReadHostFile(machine->Host(L"C:\\ntlm.txt")).size(), 20u);
}

TEST_F(HttpClientTest, AbortFromProgressIsACancelAndTriesNoFurtherProxy) {
  ServeFile("big.bin", 256 * 1024);
  const int first = PortOf(Services().ProxyAddress());
  const int second = PortOf(Services().ProxyAddress("proxy2"));
  settings->proxies = {{first, "127.0.0.1"}, {second, "127.0.0.1"}};
  auto client = http::CreateClient(settings);
  // Returning false from the progress callback once 1000 has been reached aborts the transfer.
  // That must count as the user's decision and not as a failed proxy, or the client would start
  // again through proxy2.
  auto e = Catch<http::cancel_error>([&] {
    client->DownloadToFile(Services().Url("/big.bin?rate=200000"), "C:\\big.bin",
                           [](double, double now) { return now < 1000; });
  });
  EXPECT_EQ(e.Code(), 42);
  for (const auto& r : Services().Requests()) EXPECT_NE(r["listener"], "proxy2");
}

TEST_F(HttpClientTest, UploadSendsEveryFormPart) {
  Services().Script({{"path", "/upload"}, {"status", 200}, {"body", "thanks"}});
  {
    // The inner scope closes the stream, so the contents are on disk before the upload opens the
    // file.
    fs::ofstream out(fs::path(L"C:\\report.dmp"), std::ios::binary);
    out << "MDMP-contents";
  }
  // Each inner list is one form part. A file part is announced under the last component of its
  // path, report.dmp, unless a FileName entry replaces it, as dump.bin does.
  http::Form form = {
      {{http::FormFieldType::Name, "attachment"}, {http::FormFieldType::File, "C:\\report.dmp"}},
      {{http::FormFieldType::Name, "note"},
       {http::FormFieldType::Contents, "crashed at start"},
       {http::FormFieldType::ContentType, "text/plain"}},
      {{http::FormFieldType::Name, "renamed"},
       {http::FormFieldType::File, "C:\\report.dmp"},
       {http::FormFieldType::FileName, "dump.bin"}},
  };
  std::vector<double> uploaded;
  EXPECT_TRUE(http::CreateClient(settings)->UploadForm(Services().Url("/upload"), form, [&](double, double now) {
    uploaded.push_back(now);
    return true;
  }));
  auto records = Services().RequestsTo("/upload");
  ASSERT_EQ(records.size(), 1u);
  const std::string body = records[0]["body"];
  EXPECT_EQ(records[0]["method"], "POST");
  EXPECT_NE(records[0]["headers"]["content-type"].get<std::string>().find("multipart/form-data"), std::string::npos);
  EXPECT_NE(body.find("name=\"attachment\"; filename=\"report.dmp\""), std::string::npos) << body;
  EXPECT_NE(body.find("MDMP-contents"), std::string::npos);
  EXPECT_NE(body.find("name=\"note\""), std::string::npos);
  EXPECT_NE(body.find("Content-Type: text/plain\r\n\r\ncrashed at start"), std::string::npos);
  EXPECT_NE(body.find("name=\"renamed\"; filename=\"dump.bin\""), std::string::npos);
  // This has to be an ASSERT, since calling back() on an empty vector is undefined.
  ASSERT_FALSE(uploaded.empty());
  EXPECT_GT(uploaded.back(), 0);

  auto missing = Catch<http::connection_error>([&] {
    http::CreateClient(settings)->UploadForm(Services().Url("/upload"), {{{http::FormFieldType::File, "C:\\nope.dmp"}}}, {});
  });
  EXPECT_EQ(missing.Code(), CURLE_READ_ERROR);
}

TEST_F(HttpClientTest, CheckConnectionThenRequestStillTransfers) {
  ServeFile("after-check.txt", 5);
  auto client = http::CreateClient(settings);
  client->CheckConnection(Services().Url("/"));
  // The failed check sits between a good one and a real request on the same client, so neither
  // outcome may leave state behind that disturbs the transfer.
  EXPECT_THROW(client->CheckConnection("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/"), http::connection_error);
  http::RequestInfo request;
  request.url = Services().Url("/after-check.txt");
  EXPECT_EQ(client->Request(request, nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr).body, "abcde");
}

TEST_F(HttpClientTest, CredentialsNeedBothPartsAndAnEmptyCookieClearsIt) {
  ServeFile("who.txt", 3);
  auto client = http::CreateClient(settings);
  http::RequestInfo request;
  request.url = Services().Url("/who.txt");
  auto send = [&] {
    client->Request(request, nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr);
    auto records = Services().RequestsTo("/who.txt");
    // The lambda returns a copy of the headers, which outlives the local records. The last record
    // is the one just sent, as earlier requests stay in the log.
    return records.back()["headers"];
  };
  client->SetAuthMethod(http::AuthMethod::Basic);
  // With an empty password no authorization header goes out, even though Basic is selected. The
  // method is set once and still applies after the credentials are replaced below.
  client->SetCredentials(L"user", L"");
  client->SetCookie("session=1");
  auto headers = send();
  EXPECT_FALSE(headers.contains("authorization"));
  EXPECT_EQ(headers["cookie"], "session=1");

  client->SetCredentials(L"user", L"pass");
  client->SetCookie("");
  headers = send();
  EXPECT_EQ(headers["authorization"], "Basic [redacted]");
  EXPECT_FALSE(headers.contains("cookie"));
}

TEST_F(HttpClientTest, ALaterHeaderOfTheSameNameWinsAcrossARedirectChain) {
  // Headers of the whole chain end up in one map: X-Hop is overwritten by the second answer, while
  // X-Only-First survives from the redirect. A header found in the response may therefore come
  // from an earlier hop, but the body is the final one.
  Services().Script({{{"path", "/hop1"}, {"redirect", "/hop2"}, {"headers", {{"X-Hop", "first"}, {"X-Only-First", "1"}}}},
                     {{"path", "/hop2"}, {"body", "end"}, {"content_type", "text/plain"}, {"headers", {{"X-Hop", "second"}}}}});
  auto response = Get(Services().Url("/hop1"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "end");
  EXPECT_EQ(response.headers["X-Hop"], "second");
  EXPECT_EQ(response.headers["X-Only-First"], "1");
  EXPECT_EQ(response.headers["Content-Type"], "text/plain");
}
