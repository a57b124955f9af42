// The download server: files, ranges, framing, pacing, faults, redirects and TLS.
#include "fetch.h"

using namespace fakesvc_test;
using nlohmann::json;

namespace {

class Downloads : public ::testing::Test {
 protected:
  ServedFolder folder;
  e2e::FakeServices services{Served(folder)};
};

TEST_F(Downloads, WholeFileAndRanges) {
  const std::string& p = folder.Package();
  const std::string size = std::to_string(p.size());
  struct Case {
    const char* range;
    long status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {nullptr, 200, p, ""},
      {"0-9", 206, p.substr(0, 10), "bytes 0-9/" + size},
      {"99990-", 206, p.substr(99990), "bytes 99990-99999/" + size},
      {"-5", 206, p.substr(p.size() - 5), "bytes 99995-99999/" + size},
      {"99990-200000", 206, p.substr(99990), "bytes 99990-99999/" + size},
      {"100000-", 416, "", "bytes */" + size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "no range");
    Fetched f = Fetch(services.Url(kPackagePath), [&](CURL* curl) {
      if (c.range) curl_easy_setopt(curl, CURLOPT_RANGE, c.range);
    });
    EXPECT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.status, c.status);
    EXPECT_TRUE(f.body == c.body) << "body of " << f.body.size() << " bytes";
    if (c.content_range.empty()) {
      EXPECT_EQ(f.headers.count("content-range"), 0u);
    } else {
      EXPECT_EQ(f.headers["content-range"], c.content_range);
    }
    if (c.status != 416) {
      EXPECT_EQ(f.headers["content-length"], std::to_string(c.body.size()));
    }
  }
}

TEST_F(Downloads, ChunkedBodyHasNoLength) {
  services.Script({{"path", kPackagePath}, {"chunked", true}});
  for (const char* listener : {"http", "https"}) {
    Fetched f = Fetch(services.Url(kPackagePath, listener));
    EXPECT_EQ(f.code, CURLE_OK) << listener;
    EXPECT_EQ(f.headers.count("content-length"), 0u);
    EXPECT_EQ(f.headers["transfer-encoding"], "chunked");
    EXPECT_EQ(f.content_length, -1);
    EXPECT_TRUE(f.body == folder.Package());
  }
  // HEAD, as a content query sends it, announces no length either.
  Fetched head = Fetch(services.Url(kPackagePath), [](CURL* c) { curl_easy_setopt(c, CURLOPT_NOBODY, 1L); });
  EXPECT_EQ(head.code, CURLE_OK);
  EXPECT_EQ(head.content_length, -1);
}

TEST_F(Downloads, SlowBodyKeepsItsRate) {
  services.Script({{"path", kPackagePath}, {"rate", 200000}});  // 100000 bytes: half a second
  Fetched f = Fetch(services.Url(kPackagePath));
  EXPECT_EQ(f.code, CURLE_OK);
  EXPECT_TRUE(f.body == folder.Package());
  EXPECT_GE(f.seconds, 0.45);
  EXPECT_LT(f.seconds, 5.0);
}

TEST_F(Downloads, CutBodyIsATransferError) {
  services.Script({{"path", kPackagePath}, {"cut_after", 1000}});
  for (const char* listener : {"http", "https"}) {
    SCOPED_TRACE(listener);
    Fetched f = Fetch(services.Url(kPackagePath, listener));
    EXPECT_NE(f.code, CURLE_OK);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.headers["content-length"], std::to_string(folder.Package().size()));
    EXPECT_EQ(f.body, folder.Package().substr(0, 1000));
  }
  EXPECT_EQ(Fetch(services.Url(kPackagePath)).code, CURLE_PARTIAL_FILE);
}

TEST_F(Downloads, FirstRequestFailsSecondSucceeds) {
  services.Script({{"path", kPackagePath}, {"status", 500}, {"times", 1}});
  Fetched first = Fetch(services.Url(kPackagePath));
  EXPECT_EQ(first.status, 500);
  EXPECT_TRUE(first.body.empty());
  Fetched second = Fetch(services.Url(kPackagePath));
  EXPECT_EQ(second.status, 200);
  EXPECT_TRUE(second.body == folder.Package());

  json records = services.RequestsTo(kPackagePath);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["status"], 500);
  EXPECT_EQ(records[0]["scripted"], true);
  EXPECT_EQ(records[1]["status"], 200);
  EXPECT_EQ(records[1]["scripted"], false);
}

TEST_F(Downloads, ChosenStatusAndBody) {
  services.Script({{"path", "/busy"}, {"status", 503}, {"body", "come back later"}});
  Fetched f = Fetch(services.Url("/busy"));
  EXPECT_EQ(f.status, 503);
  EXPECT_EQ(f.body, "come back later");
  // Query parameters do the same for one request.
  Fetched q = Fetch(services.Url("/small.txt?status=418"));
  EXPECT_EQ(q.status, 418);
  EXPECT_TRUE(services.Unexpected().empty());
}

TEST_F(Downloads, RedirectsToAnotherPathOrPort) {
  struct Case {
    int status;
    std::string location;
    std::string final_url;
    const char* method_after;  // what a POST becomes
  } cases[] = {
      {301, "/small.txt", services.Url("/small.txt"), "GET"},
      {302, "/small.txt", services.Url("/small.txt"), "GET"},
      {307, "/small.txt", services.Url("/small.txt"), "POST"},
      {302, "https://127.0.0.1:{https}/small.txt", services.Url("/small.txt", "https"), "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location);
    services.Reset();
    services.Script({{"path", "/moved"}, {"status", c.status}, {"redirect", c.location}});
    services.Script({{"path", "/small.txt"}, {"method", "POST"}, {"body", "posted"}});

    Fetched unfollowed = Fetch(services.Url("/moved"));
    EXPECT_EQ(unfollowed.status, c.status);
    EXPECT_EQ(unfollowed.headers["location"], "/small.txt" == c.location ? c.location : c.final_url);

    Fetched got = Fetch(services.Url("/moved"), [](CURL* curl) { curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L); });
    EXPECT_EQ(got.code, CURLE_OK);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.effective_url, c.final_url);
    EXPECT_EQ(got.body, "0123456789abcdefghij");

    Fetched posted = Fetch(services.Url("/moved"), [](CURL* curl) {
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "x=1");
    });
    EXPECT_EQ(posted.status, 200);
    json after = services.RequestsTo("/small.txt");
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back()["method"], c.method_after);
    EXPECT_EQ(after.back()["listener"], c.final_url.rfind("https", 0) == 0 ? "https" : "http");
  }
}

TEST_F(Downloads, ServerChosenFileName) {
  services.Script({{"path", kPackagePath}, {"filename", "Setup Module.msi"}});
  Fetched f = Fetch(services.Url(kPackagePath));
  EXPECT_EQ(f.headers["content-disposition"], "attachment; filename=\"Setup Module.msi\"");
  EXPECT_TRUE(f.body == folder.Package());
}

TEST_F(Downloads, CertificatesOfTrustedAndUntrustedRoots) {
  const std::string trusted = e2e::FakeServices::TestRootCertificate();
  const std::string untrusted = e2e::FakeServices::UntrustedRootCertificate();
  struct Case {
    std::string url;
    std::string ca;
    bool verify;
    CURLcode code;
  } cases[] = {
      {services.Url("/small.txt", "https"), trusted, true, CURLE_OK},
      {"https://localhost:" + std::to_string(services.Ports().https) + "/small.txt", trusted, true, CURLE_OK},
      {services.Url("/small.txt", "https_untrusted"), trusted, true, CURLE_PEER_FAILED_VERIFICATION},
      {services.Url("/small.txt", "https"), untrusted, true, CURLE_PEER_FAILED_VERIFICATION},
      // The second certificate is sound in itself; only its root is not trusted.
      {services.Url("/small.txt", "https_untrusted"), untrusted, true, CURLE_OK},
      {services.Url("/small.txt", "https_untrusted"), trusted, false, CURLE_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.ca + (c.verify ? "" : " unverified"));
    Fetched f = Fetch(c.url, [&](CURL* curl) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, c.ca.c_str());
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, c.verify ? 1L : 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, c.verify ? 2L : 0L);
    });
    EXPECT_EQ(f.code, c.code) << curl_easy_strerror(f.code);
    if (c.code == CURLE_OK) {
      EXPECT_EQ(f.body, "0123456789abcdefghij");
    }
  }
}

TEST_F(Downloads, UploadsAreAnsweredWithoutWaitingForContinue) {
  services.Script({{"path", "/upload"}, {"method", "POST"}, {"status", 201}});
  const std::string body(2 * 1024 * 1024, 'u');
  Fetched f = Fetch(services.Url("/upload"), [&](CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  });
  EXPECT_EQ(f.status, 201);
  EXPECT_LT(f.seconds, 0.9);  // curl waits a second for "100 Continue" when nobody sends it
  json r = services.RequestsTo("/upload").at(0);
  EXPECT_EQ(r["body_size"], body.size());
  EXPECT_FALSE(r.contains("body"));  // too large to keep
}

TEST_F(Downloads, RecordsAndUnexpectedRequests) {
  Fetch(services.Url("/small.txt"), [](CURL* curl) { curl_easy_setopt(curl, CURLOPT_USERAGENT, "probe/1"); });
  Fetched missing = Fetch(services.Url("/x86/module/missing.msi"));
  EXPECT_EQ(missing.status, 404);
  Fetched escape = Fetch(services.Url("/../small.txt"), [](CURL* curl) { curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L); });
  EXPECT_EQ(escape.status, 404);
  Fetched post = Fetch(services.Url("/small.txt"), [](CURL* curl) { curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "a"); });
  EXPECT_EQ(post.status, 405);

  json records = services.Requests();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["listener"], "http");
  EXPECT_EQ(records[0]["method"], "GET");
  EXPECT_EQ(records[0]["target"], "/small.txt");
  EXPECT_EQ(records[0]["headers"]["user-agent"], "probe/1");
  EXPECT_EQ(records[0]["unexpected"], false);
  EXPECT_LT(records[0]["id"].get<int>(), records[1]["id"].get<int>());
  json unexpected = services.Unexpected();
  ASSERT_EQ(unexpected.size(), 3u);
  EXPECT_EQ(unexpected[0]["path"], "/x86/module/missing.msi");
  EXPECT_EQ(unexpected[1]["target"], "/../small.txt");
  EXPECT_EQ(unexpected[2]["method"], "POST");

  services.Reset();
  EXPECT_TRUE(services.Requests().empty());
}

}  // namespace
