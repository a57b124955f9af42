#include "CheckSignature.h"
#include "Log.h"
#include "TrustedPublishers.h"
#include "TrustedPublishersConfig.h"
#include "fresh_machine.h"
#include "msi_fixtures.h"

#include <winsim/machine.h>
#include <winsim/strings.h>
#include <winsim/trust.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>

using VeldInstaller::CheckSignature;
using winsim::testing::FreshMachine;

namespace {

const std::string kSigning = WINSIM_SIGNING_DIR;
const std::wstring kBuildSubject = std::vector<std::wstring>{INSTALLER_TRUSTED_PUBLISHERS}.back();
const std::wstring kStrangerSubject = L"C=XX, S=Nowhere, L=Nowhere, O=Stranger Software, CN=Stranger Software";

std::string Host(const std::wstring& path) { return winsim::HostPath(path).value_or(""); }

std::string Read(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The package signed by one of the build's signers ("build", "untrusted", "stranger"), or unsigned.
void PlacePackage(const std::wstring& path, const std::string& signer) {
  winsim::testing::PlaceFixture("unsigned-1.0-x86.msi", path);
  if (signer.empty()) return;
  winsim::SignRequest request;
  request.credentials = kSigning + "/" + signer + "-signer.pem";
  std::string error;
  ASSERT_TRUE(winsim::SignHostFile(Host(path), request, &error)) << error;
}

// The process-wide list as it was before a test added to it, once the test is done.
class TrustedPublishersRestored {
 public:
  TrustedPublishersRestored() : count_(VeldInstaller::TrustedPublishers().Entries().size()) {}
  ~TrustedPublishersRestored() { VeldInstaller::TrustedPublishers().Truncate(count_); }
  TrustedPublishersRestored(const TrustedPublishersRestored&) = delete;
  TrustedPublishersRestored& operator=(const TrustedPublishersRestored&) = delete;

 private:
  const size_t count_;
};

class CheckSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<Log::Logger>(L"C:\\ProgramData\\Signature Logs", Log::Level::Info, 20971520, 50);
    Log::LoggerInstance() = logger_;
  }
  void TearDown() override {
    Log::LoggerInstance().reset();
    logger_.reset();
  }
  std::string LogText() const {
    std::wstring file = logger_->GetCurrentFileName();
    return file.empty() ? std::string() : Read(Host(file));
  }

  FreshMachine machine_;
  std::shared_ptr<Log::Logger> logger_;
};

}  // namespace

TEST_F(CheckSignatureTest, SignedByTheBuildIsTrustedWithoutALogRecord) {
  PlacePackage(L"C:\\Downloads\\good.msi", "build");
  EXPECT_TRUE(CheckSignature(L"C:\\Downloads\\good.msi", L""));
  EXPECT_TRUE(CheckSignature(L"C:\\Downloads\\good.msi", kBuildSubject));
  EXPECT_EQ(LogText().find("Bad Signature"), std::string::npos);
  EXPECT_EQ(winsim::OpenTrustStateCount(), 0u);
}

TEST_F(CheckSignatureTest, FailuresOfTheCheckAreFalseAndLogged) {
  PlacePackage(L"C:\\Downloads\\unsigned.msi", "");
  PlacePackage(L"C:\\Downloads\\changed.msi", "build");
  PlacePackage(L"C:\\Downloads\\untrusted.msi", "untrusted");
  std::string bytes = Read(Host(L"C:\\Downloads\\changed.msi"));
  size_t at = bytes.find("1.0.0");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 4] = '9';
  std::ofstream(Host(L"C:\\Downloads\\changed.msi"), std::ios::binary | std::ios::trunc) << bytes;

  EXPECT_FALSE(CheckSignature(L"C:\\Downloads\\unsigned.msi", L""));
  EXPECT_FALSE(CheckSignature(L"C:\\Downloads\\changed.msi", L""));
  EXPECT_FALSE(CheckSignature(L"C:\\Downloads\\untrusted.msi", L""));
  EXPECT_FALSE(CheckSignature(L"C:\\Downloads\\missing.msi", L""));
  EXPECT_EQ(winsim::OpenTrustStateCount(), 0u);

  const std::string log = LogText();
  for (const char* line : {"[inst][CheckSignature.cpp:", "[CheckSignature]: Bad Signature (TRUST_E_NOSIGNATURE): C:\\Downloads\\unsigned.msi\r\n",
                           "[CheckSignature]: Bad Signature (TRUST_E_BAD_DIGEST): C:\\Downloads\\changed.msi\r\n",
                           "[CheckSignature]: Bad Signature (CRYPT_E_FILE_ERROR): C:\\Downloads\\missing.msi\r\n",
                           // An unnamed result is written as a signed number, without the path.
                           "[CheckSignature]: Bad Signature: -2146762487\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("untrusted.msi"), std::string::npos);
}

TEST_F(CheckSignatureTest, TheSignerMustBeExactlyAnAcceptedSubject) {
  // Trusted root, but a signer that is no trusted publisher: false, and nothing logged.
  PlacePackage(L"C:\\Downloads\\stranger.msi", "stranger");
  PlacePackage(L"C:\\Downloads\\good.msi", "build");
  EXPECT_FALSE(CheckSignature(L"C:\\Downloads\\stranger.msi", L""));
  EXPECT_EQ(LogText().find("Bad Signature"), std::string::npos);

  // A named subject replaces the list: only that signer passes, exactly as written.
  EXPECT_TRUE(CheckSignature(L"C:\\Downloads\\stranger.msi", kStrangerSubject));
  EXPECT_FALSE(CheckSignature(L"C:\\Downloads\\good.msi", kStrangerSubject));
  std::wstring lower = kStrangerSubject;
  lower.back() = L'E';
  for (const std::wstring& near : {lower, kStrangerSubject + L" ", kStrangerSubject.substr(6),
                                   L"OU=Unit, " + kStrangerSubject})
    EXPECT_FALSE(CheckSignature(L"C:\\Downloads\\stranger.msi", near)) << winsim::ToUtf8(near);

  // A subject added while the process runs counts like a built-in one.
  {
    TrustedPublishersRestored restored;
    VeldInstaller::TrustedPublishers().Append(kStrangerSubject);
    EXPECT_TRUE(CheckSignature(L"C:\\Downloads\\stranger.msi", L""));
  }
  EXPECT_FALSE(CheckSignature(L"C:\\Downloads\\stranger.msi", L""));  // the tests after this one see the built list
  EXPECT_EQ(winsim::OpenTrustStateCount(), 0u);
}

TEST_F(CheckSignatureTest, ChecksRunSideBySideWhileTheListGrows) {
  TrustedPublishersRestored restored;
  PlacePackage(L"C:\\Downloads\\good.msi", "build");
  std::vector<std::thread> threads;
  std::atomic<int> passed{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 3; ++k)
        if (CheckSignature(L"C:\\Downloads\\good.msi", L"")) ++passed;
    });
  threads.emplace_back([] {
    for (int k = 0; k < 50; ++k) VeldInstaller::TrustedPublishers().Append(L"CN=Added " + std::to_wstring(k));
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed, 12);
  EXPECT_EQ(winsim::OpenTrustStateCount(), 0u);
}

TEST(TrustedPublishers, BuiltInEntriesComeFromTheBuildSettings) {
  std::vector<std::wstring> entries = VeldInstaller::TrustedPublishers().Entries();
  ASSERT_GE(entries.size(), 5u);
  EXPECT_NE(entries[1].find(L", OU=Digital ID Class 3 - Microsoft Software Validation v2, CN="), std::wstring::npos);
  EXPECT_NE(entries[3].find(L", L=Berlin, OID.1.3.6.1.4.1.311.60.2.1.3=DE, O="), std::wstring::npos);
  EXPECT_EQ(entries[4], kBuildSubject);
  EXPECT_TRUE(VeldInstaller::GetCertificateSubjectName(nullptr).empty());
}
