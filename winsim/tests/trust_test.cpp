// Signatures made and checked as on Windows: signtool, WinVerifyTrust with its state, the
// machine's trusted roots and the subject text of certificates.
#include "compound_file_fixtures.h"
#include "fresh_machine.h"
#include "msi_fixtures.h"
#include "process_support.h"
#include "signing_fixtures.h"
#include "trust_support.h"
#include "trust/compound_file.h"
#include "trust/trust_internal.h"
#include "winsim/filesystem.h"
#include "winsim/machine.h"
#include "winsim/msiquery.h"
#include "winsim/strings.h"
#include "winsim/trust.h"
#include "winsim/wintrust.h"

#include <gtest/gtest.h>

#include <functional>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Places programs, packages and cabinets in a fresh simulated machine, signs them, damages or
// re-signs them, and compares the verdict and subject from Verify with the Windows codes. Signing
// goes through the library, through signtool run as a process, or through helpers that choose the
// certificate, digest and time stamp. Windows paths are turned into host paths by Host wherever a
// test edits bytes directly. Further tests cover certificate names, the kept verdicts and the
// helper processes of the checker.
extern char** environ;

using winsim::testing::FreshMachine;
using winsim::testing::Check;
using winsim::testing::Verify;

namespace {

const std::string kSigning = WINSIM_SIGNING_DIR;
const std::string kBuildSigner = kSigning + "/build-signer.pem";
const std::string kUntrustedSigner = kSigning + "/untrusted-signer.pem";

struct ToolRun {
  // Stays -1 when the tool cannot be started or ends by a signal, which no exit code can be
  // mistaken for.
  int code = -1;
  std::string output;
};

// Runs a built tool with an argument vector; standard output and error together.
ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args) {
  ToolRun run;
  // The process id keeps test processes that run side by side from sharing the file.
  std::string outFile = std::filesystem::temp_directory_path() / ("trust-test-" + std::to_string(getpid()) + ".out");
  // An absolute path is taken as it is; a bare name is looked up among the built programs.
  std::vector<std::string> argv = {tool[0] == '/' ? tool : winsim::testing::ProgramsDir() + "/" + tool};
  argv.insert(argv.end(), args.begin(), args.end());
  // posix_spawn wants an array of writable pointers ended by null. They point into the strings of
  // argv, which must not change until the tool has been started.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in the order they are added: output goes to the file first, then error is made
  // a copy of it. The other way round, error would go to the test's own output.
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  // The current environment is passed on, so a variable the test has set or removed is so for the
  // tool too.
  if (posix_spawn(&pid, raw[0], &fa, nullptr, raw.data(), environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    run.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  // The tool has ended by now, so its output is complete.
  run.output = winsim::testing::ReadHost(outFile);
  std::filesystem::remove(outFile);
  return run;
}

// A path without a place on the host gives an empty text.
std::string Host(const std::wstring& windowsPath) { return winsim::HostPath(windowsPath).value_or(""); }

// Signs the file in place through the library. The assertion needs a function returning void; it
// ends this helper, not the calling test.
void Sign(const std::wstring& windowsPath, const std::string& signer = kBuildSigner) {
  std::string error;
  winsim::SignRequest request;
  request.credentials = signer;
  ASSERT_TRUE(winsim::SignHostFile(Host(windowsPath), request, &error)) << error;
}

// A signed copy of a program of ours and of a test package, in the machine.
void PlaceSignedElf(const std::wstring& path, const std::string& signer = kBuildSigner) {
  winsim::testing::InstallChild(path);
  Sign(path, signer);
}
void PlaceSignedMsi(const std::wstring& path, const std::string& signer = kBuildSigner) {
  winsim::testing::PlaceFixture("unsigned-1.0-x86.msi", path);
  Sign(path, signer);
}

std::string ReadAll(const std::wstring& path) { return winsim::testing::ReadHost(Host(path)); }
// Replaces the whole file. The temporary stream closes at the end of the statement, so a check
// that follows sees the new bytes.
void WriteAll(const std::wstring& path, const std::string& bytes) {
  std::ofstream(Host(path), std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

TEST(Trust, SignedProgramAndPackageVerifyWithTheSignersSubject) {
  FreshMachine m;
  PlaceSignedElf(L"C:\\Tools\\signed.exe");
  PlaceSignedMsi(L"C:\\Packages\\signed.msi");
  for (const wchar_t* path : {L"C:\\Tools\\signed.exe", L"C:\\Packages\\signed.msi"}) {
    Check c = Verify(path);
    EXPECT_EQ(c.result, 0) << winsim::ToUtf8(path);
    EXPECT_EQ(c.subject, WINSIM_SIGNING_SUBJECT);
  }
  // Verify closes what it opens, so no state may be left over.
  EXPECT_EQ(winsim::OpenTrustStateCount(), 0u);

  // The signed program still runs.
  EXPECT_EQ(winsim::testing::RunToEnd(L"C:\\Tools\\signed.exe return 7"), 7u);
  // The package still opens as a package.
  MSIHANDLE db = 0;
  ASSERT_EQ(MsiOpenDatabaseW(L"C:\\Packages\\signed.msi", MSIDBOPEN_READONLY, &db), 0u);
  MsiCloseHandle(db);
}

// Separates three kinds of refusal: content that no longer matches its signature, files where no
// signature is found, and files whose form is not recognized. An intact signature from an
// untrusted root is a fourth.
TEST(Trust, DamagedUnsignedAndUntrustedFilesFailWithWindowsCodes) {
  FreshMachine m;
  PlaceSignedElf(L"C:\\T\\elf-byte.exe");
  PlaceSignedElf(L"C:\\T\\elf-cut.exe");
  PlaceSignedElf(L"C:\\T\\elf-appended.exe");
  PlaceSignedElf(L"C:\\T\\elf-untrusted.exe", kUntrustedSigner);
  winsim::testing::InstallChild(L"C:\\T\\elf-unsigned.exe");
  PlaceSignedMsi(L"C:\\T\\msi-byte.msi");
  PlaceSignedMsi(L"C:\\T\\msi-cut.msi");
  PlaceSignedMsi(L"C:\\T\\msi-untrusted.msi", kUntrustedSigner);
  winsim::testing::PlaceFixture("unsigned-1.0-x86.msi", L"C:\\T\\msi-unsigned.msi");
  winsim::testing::PlaceFixture("not-an-msi.msi", L"C:\\T\\text.msi");

  // One byte of the signed content changed: of the program's code, of the package's strings.
  std::string elf = ReadAll(L"C:\\T\\elf-byte.exe");
  // Flipping one bit is sure to change the byte, and the file keeps its length, so the signature
  // at its end is still found.
  elf[1000] ^= 0x01;
  WriteAll(L"C:\\T\\elf-byte.exe", elf);
  std::string msi = ReadAll(L"C:\\T\\msi-byte.msi");
  size_t at = msi.find("1.0.0");
  ASSERT_NE(at, std::string::npos);
  // Turns 1.0.0 into 1.0.9. The text keeps its length, so the container stays readable and the
  // digest alone is wrong.
  msi[at + 4] = '9';
  WriteAll(L"C:\\T\\msi-byte.msi", msi);
  // Cut short, and bytes added after the signature.
  elf = ReadAll(L"C:\\T\\elf-cut.exe");
  // A program's signature is recognized by a marker in the last bytes of the file. With 100 bytes
  // gone the marker is gone too, and the program counts as unsigned rather than damaged; the bytes
  // appended below have the same effect.
  WriteAll(L"C:\\T\\elf-cut.exe", elf.substr(0, elf.size() - 100));
  msi = ReadAll(L"C:\\T\\msi-cut.msi");
  // Half a compound file can no longer be read as a container, hence the unknown form instead of a
  // missing signature.
  WriteAll(L"C:\\T\\msi-cut.msi", msi.substr(0, msi.size() / 2));
  WriteAll(L"C:\\T\\elf-appended.exe", ReadAll(L"C:\\T\\elf-appended.exe") + "PK\x05\x06 more");

  struct Case {
    const wchar_t* path;
    LONG expected;
  };
  for (const Case& c : std::vector<Case>{
           {L"C:\\T\\elf-byte.exe", TRUST_E_BAD_DIGEST},
           {L"C:\\T\\msi-byte.msi", TRUST_E_BAD_DIGEST},
           {L"C:\\T\\elf-cut.exe", TRUST_E_NOSIGNATURE},
           {L"C:\\T\\msi-cut.msi", TRUST_E_SUBJECT_FORM_UNKNOWN},
           {L"C:\\T\\elf-appended.exe", TRUST_E_NOSIGNATURE},
           {L"C:\\T\\elf-unsigned.exe", TRUST_E_NOSIGNATURE},
           {L"C:\\T\\msi-unsigned.msi", TRUST_E_NOSIGNATURE},
           {L"C:\\T\\elf-untrusted.exe", CERT_E_UNTRUSTEDROOT},
           {L"C:\\T\\msi-untrusted.msi", CERT_E_UNTRUSTEDROOT},
           {L"C:\\T\\text.msi", TRUST_E_SUBJECT_FORM_UNKNOWN},
           {L"C:\\T\\missing.msi", CRYPT_E_FILE_ERROR},
       }) {
    EXPECT_EQ(Verify(c.path).result, c.expected) << winsim::ToUtf8(c.path);
  }
  // An untrusted signer is still named, for the caller's log.
  EXPECT_EQ(Verify(L"C:\\T\\msi-untrusted.msi").subject, WINSIM_SIGNING_SUBJECT);
  EXPECT_EQ(winsim::OpenTrustStateCount(), 0u);

  // An action the machine has no provider for. The data names no file, so the answer rests on the
  // action alone.
  GUID other = {0x12345678, 0, 0, {0}};
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof data;
  EXPECT_EQ(WinVerifyTrust(nullptr, &other, &data), TRUST_E_PROVIDER_UNKNOWN);
}

// Damage inside the package's signature itself, and in the container around the streams.
TEST(Trust, DamagedPackageSignaturesAndContainersFail) {
  FreshMachine m;
  PlaceSignedMsi(L"C:\\T\\good.msi");
  const std::string good = ReadAll(L"C:\\T\\good.msi");
  // The signature is a DER SEQUENCE that starts with the signed-data type.
  const std::string signedData("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 11);
  const size_t oid = good.find(signedData);
  ASSERT_NE(oid, std::string::npos);
  // The type identifier follows directly on the SEQUENCE header, which takes four bytes here: the
  // tag, a byte saying that two length bytes follow, and those two.
  const size_t der = oid - 4;
  ASSERT_EQ(static_cast<unsigned char>(good[der]), 0x30u);
  // One past the end of the signature. The length is big-endian: bytes 0x12 and 0x34 mean 4660
  // bytes after the header. The casts are needed because a plain char from 0x80 up can be negative
  // and would spoil the sum.
  const size_t derEnd = der + 4 + (static_cast<unsigned char>(good[der + 2]) << 8 | static_cast<unsigned char>(good[der + 3]));
  // The package digest inside the signed content: the OCTET STRING after the SHA-256 identifier.
  const std::string sha256("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11);
  const size_t digestAlg = good.find(sha256, oid);
  ASSERT_NE(digestAlg, std::string::npos);
  // Tag 0x04 and length 0x20 announce 32 bytes; adding 2 skips them and lands on the first byte of
  // the digest.
  const size_t digestAt = good.find(std::string("\x04\x20", 2), digestAlg) + 2;
  // The sector number of the first allocation-table sector, in the header.
  const size_t firstFatSlot = 76;

  struct Case {
    const char* name;
    // Changes a copy of the good package in place and must keep the offsets found above valid.
    std::function<void(std::string&)> damage;
    LONG expected;
  };
  // The first two cases leave the structure readable and break only the mathematics, so the digest
  // is reported as bad. With a wrong outer tag no signature is recognized, and damage to the
  // header means that the file is no compound file at all.
  const Case cases[] = {
      {"a byte of the signature value", [&](std::string& b) { b[derEnd - 5] ^= 0x01; }, TRUST_E_BAD_DIGEST},
      {"a byte of the signed package digest", [&](std::string& b) { b[digestAt + 3] ^= 0x01; }, TRUST_E_BAD_DIGEST},
      {"the signature's outer tag", [&](std::string& b) { b[der] = 0x31; }, TRUST_E_NOSIGNATURE},
      {"the container's byte order mark", [&](std::string& b) { b[28] = 0x00; }, TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"an allocation table beyond the file",
       [&](std::string& b) {
         // The four bytes form the sector number 0x7f7f7f7f, far beyond the end of this file.
         for (int i = 0; i < 4; ++i) b[firstFatSlot + i] = '\x7f';
       },
       TRUST_E_SUBJECT_FORM_UNKNOWN},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    // Makes sure the damage took effect; assigning a value that was already there would test
    // nothing.
    ASSERT_NE(bytes, good) << c.name;
    // The same path is used for all cases, so a verdict must not carry over from the file that
    // stood there before.
    WriteAll(L"C:\\T\\damaged.msi", bytes);
    EXPECT_EQ(Verify(L"C:\\T\\damaged.msi").result, c.expected) << c.name;
  }
  // The good package still checks, also when asked again.
  EXPECT_EQ(Verify(L"C:\\T\\good.msi").result, 0);
  // The second call may be answered from what the first one found out, and must agree with it.
  EXPECT_EQ(Verify(L"C:\\T\\good.msi").result, 0);
}

// A package whose directory makes its storages hold themselves, or nests them without end, is
// refused as a file of no known form, at once and without a crash: its signature is a real one,
// so that the check reaches the package's streams.
TEST(Trust, PackagesWhoseStoragesLoopOrNestWithoutEndAreRefused) {
  FreshMachine m;
  PlaceSignedMsi(L"C:\\T\\good.msi");
  const std::string good = ReadAll(L"C:\\T\\good.msi");
  std::string signature;
  {
    // The reader works on this descriptor, so it stays open until the signature has been copied
    // out.
    const int fd = open(Host(L"C:\\T\\good.msi").c_str(), O_RDONLY | O_CLOEXEC);
    winsim::trust::CompoundFile file;
    ASSERT_TRUE(file.Open(fd, good.size()));
    // Entry 0 is the root storage, whose children include the signature stream.
    for (uint32_t c : file.Children(0)) {
      // Names are held as UTF-16 bytes: 17 characters, the leading 0x05 among them, make 34 bytes.
      // The length is given because the text contains nulls.
      if (file.Entries()[c].name == std::string("\x05\0D\0i\0g\0i\0t\0a\0l\0S\0i\0g\0n\0a\0t\0u\0r\0e\0", 34)) {
        ASSERT_TRUE(file.ReadSmallStream(c, 1 << 20, &signature));
      }
    }
    close(fd);
  }
  ASSERT_FALSE(signature.empty());

  std::string self = good, pair = good;
  ASSERT_TRUE(winsim::testing::MakeStorageLoop(&self, winsim::testing::StorageLoop::kSelf));
  ASSERT_TRUE(winsim::testing::MakeStorageLoop(&pair, winsim::testing::StorageLoop::kPair));
  // 100 000 storages one inside the other beside the signature (padded to a sector of its own).
  std::vector<winsim::testing::CompoundEntry> nested{{"", 5, winsim::testing::kNoEntry, winsim::testing::kNoEntry, 1, {}}};
  // Compound files keep streams shorter than 4096 bytes in a shared small-stream area. Padding to
  // that size moves the signature into ordinary sectors, and max leaves a longer one whole.
  signature.resize(std::max<size_t>(signature.size(), 4096), '\0');
  // The literal is split because D is a hex digit and would otherwise be read as part of the
  // escape. The entry has no left neighbour, entry 2 as its right one, and no child.
  nested.push_back({"\x05" "DigitalSignature", 2, winsim::testing::kNoEntry, 2, winsim::testing::kNoEntry, signature});
  // Entries 2 to 100001, each naming the next as its child.
  for (uint32_t i = 2; i < 100002; ++i)
    nested.push_back({"s" + std::to_string(i), 1, winsim::testing::kNoEntry, winsim::testing::kNoEntry, i + 1, {}});
  // The last entry would name entry 100002, which does not exist, so its child is taken away.
  nested.back().child = winsim::testing::kNoEntry;
  const std::string deep = winsim::testing::CompoundFileOf(nested);
  ASSERT_FALSE(deep.empty());

  for (const auto& [name, bytes] : std::vector<std::pair<std::wstring, std::string>>{
           {L"C:\\T\\self.msi", self}, {L"C:\\T\\pair.msi", pair}, {L"C:\\T\\deep.msi", deep}}) {
    WriteAll(name, bytes);
    EXPECT_EQ(Verify(name).result, TRUST_E_SUBJECT_FORM_UNKNOWN) << winsim::ToUtf8(name);
  }
  // The check's tool says so and ends as for any file it cannot verify.
  ToolRun run = RunTool("signtool", {"verify", "/pa", Host(L"C:\\T\\self.msi")});
  EXPECT_EQ(run.code, 1) << run.output;
  EXPECT_NE(run.output.find("This file format cannot be verified because it is not recognized."), std::string::npos)
      << run.output;
  EXPECT_EQ(Verify(L"C:\\T\\good.msi").result, 0);
}

// A verdict is kept for a file that has stood unchanged for a while, and only as long as it stays
// so: a byte changed in place, the size and the modification time as they were, is checked again.
TEST(Trust, AKeptVerdictIsNotGivenToTheFileOnceItChanged) {
  FreshMachine m;
  const std::wstring files[] = {L"C:\\T\\kept.msi", L"C:\\T\\kept.exe"};
  PlaceSignedMsi(files[0]);
  PlaceSignedElf(files[1]);
  // Gives the files the age from which a verdict is kept. Without the wait, the later checks might
  // not meet a kept verdict at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (const std::wstring& file : files) {
    EXPECT_EQ(Verify(file).result, 0) << winsim::ToUtf8(file);
    // Asked twice, so that a kept verdict exists before the file is changed.
    EXPECT_EQ(Verify(file).result, 0) << winsim::ToUtf8(file);
    const std::string host = Host(file);
    // Remembered so that the change below leaves neither size nor time as a trace.
    const auto written = std::filesystem::last_write_time(host);
    {
      std::fstream bytes(host, std::ios::in | std::ios::out | std::ios::binary);
      const auto middle = static_cast<std::streamoff>(std::filesystem::file_size(host) / 2);
      bytes.seekg(middle);
      // XOR with a value other than zero is sure to give a different byte.
      const char byte = static_cast<char>(bytes.get() ^ 0x5a);
      // Reading moved the position on by one, so it is set back; a file stream also needs a seek
      // between reading and writing.
      bytes.seekp(middle);
      bytes.put(byte);
    }
    // Done after the stream has closed, since its last write would set a new time again.
    std::filesystem::last_write_time(host, written);
    EXPECT_EQ(Verify(file).result, TRUST_E_BAD_DIGEST) << winsim::ToUtf8(file);
  }
}

TEST(Trust, CabinetsCarryAuthenticode) {
  FreshMachine m;
  if (!std::filesystem::exists("/usr/bin/gcab")) GTEST_SKIP() << "gcab is not installed";
  // WriteAll does not create folders, and nothing else has been placed in this one yet.
  std::filesystem::create_directories(Host(L"C:\\T"));
  WriteAll(L"C:\\T\\payload.txt", "cabinet payload");
  const std::string cab = Host(L"C:\\T\\files.cab");
  ToolRun made = RunTool("/usr/bin/gcab", {"-c", "-n", cab, Host(L"C:\\T\\payload.txt")});
  ASSERT_EQ(made.code, 0) << made.output;
  // The cabinet counts as unsigned before it is signed, so the later verdicts come from the
  // signatures.
  EXPECT_EQ(Verify(L"C:\\T\\files.cab").result, TRUST_E_NOSIGNATURE);
  Sign(L"C:\\T\\files.cab");
  Check c = Verify(L"C:\\T\\files.cab");
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.subject, WINSIM_SIGNING_SUBJECT);
  // Signing again replaces the good signature: the verdict is now that of the untrusted signer.
  Sign(L"C:\\T\\files.cab", kUntrustedSigner);
  EXPECT_EQ(Verify(L"C:\\T\\files.cab").result, CERT_E_UNTRUSTEDROOT);
}

TEST(Trust, ResigningReplacesTheSignatureAndKeepsAppendedData) {
  FreshMachine m;
  winsim::testing::InstallChild(L"C:\\T\\app.exe");
  // Resources are appended before the signature; the signature covers them.
  WriteAll(L"C:\\T\\app.exe", ReadAll(L"C:\\T\\app.exe") + "PK resource archive");
  const std::string content = ReadAll(L"C:\\T\\app.exe");
  // A first signature by another signer, which the next line has to remove and not just follow
  // with its own.
  Sign(L"C:\\T\\app.exe", kSigning + "/stranger-signer.pem");
  Sign(L"C:\\T\\app.exe");
  std::string signedBytes = ReadAll(L"C:\\T\\app.exe");
  // Had the first signature stayed in the file, the length before the last one would be greater
  // than the content.
  EXPECT_EQ(winsim::LengthBeforeSignature(signedBytes), content.size());
  EXPECT_EQ(signedBytes.compare(0, content.size(), content), 0);
  // The marker that ends a signed program and by which its signature is found.
  EXPECT_EQ(signedBytes.substr(signedBytes.size() - 8), "WSIMSIG1");
  Check c = Verify(L"C:\\T\\app.exe");
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.subject, WINSIM_SIGNING_SUBJECT);
  // Signing rewrites the program, which must remain executable for its owner.
  EXPECT_NE(std::filesystem::status(Host(L"C:\\T\\app.exe")).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
}

TEST(Trust, NewMachinesTrustTheBuildRootAndAddRootTrustsAnother) {
  // Without the build's root folder a new machine trusts nothing.
  std::string saved = std::getenv(WINSIM_TRUSTED_ROOTS_DIR_ENV) ? std::getenv(WINSIM_TRUSTED_ROOTS_DIR_ENV) : "";
  // Has to happen before the machine is made, since a new machine takes its roots from this
  // folder.
  unsetenv(WINSIM_TRUSTED_ROOTS_DIR_ENV);
  {
    FreshMachine m;
    PlaceSignedMsi(L"C:\\T\\p.msi");
    EXPECT_EQ(Verify(L"C:\\T\\p.msi").result, CERT_E_UNTRUSTEDROOT);
    ToolRun add = RunTool("winsim", {"trust", "add-root", kSigning + "/root.pem"});
    EXPECT_EQ(add.code, 0) << add.output;
    EXPECT_NE(add.output.find("completed successfully"), std::string::npos);
    // The same unchanged file now passes, so the earlier refusal must not be kept once the set of
    // trusted roots has grown.
    EXPECT_EQ(Verify(L"C:\\T\\p.msi").result, 0);
    // A text file without a certificate is refused with exit code 1.
    ToolRun bad = RunTool("winsim", {"trust", "add-root", kSigning + "/openssl.cnf"});
    EXPECT_EQ(bad.code, 1);
  }
  setenv(WINSIM_TRUSTED_ROOTS_DIR_ENV, saved.c_str(), 1);
}

TEST(Trust, SigntoolExitCodesAndMessages) {
  FreshMachine m;
  winsim::testing::PlaceFixture("unsigned-1.0-x86.msi", L"C:\\T\\a.msi");
  winsim::testing::InstallChild(L"C:\\T\\b.exe");
  // This file is named by its host path and the program by its Windows path, so the tool is tried
  // with both.
  const std::string a = Host(L"C:\\T\\a.msi");

  // The exit codes seen in this test are 0 for success, 1 for an error and 2 for a file signed
  // with a warning.
  ToolRun unsignedRun = RunTool("signtool", {"verify", "/pa", a});
  EXPECT_EQ(unsignedRun.code, 1);
  EXPECT_NE(unsignedRun.output.find("SignTool Error: No signature found."), std::string::npos) << unsignedRun.output;

  // One command signs a package and a program, which carry their signatures in different ways.
  ToolRun sign = RunTool("signtool", {"sign", "/f", kBuildSigner, "/fd", "sha256", a, "C:\\T\\b.exe"});
  EXPECT_EQ(sign.code, 0) << sign.output;
  EXPECT_NE(sign.output.find("Successfully signed: C:\\T\\b.exe"), std::string::npos) << sign.output;

  ToolRun verify = RunTool("signtool", {"verify", "/pa", "/v", a, "C:\\T\\b.exe"});
  EXPECT_EQ(verify.code, 0) << verify.output;
  EXPECT_NE(verify.output.find("Signer: " + winsim::ToUtf8(WINSIM_SIGNING_SUBJECT)), std::string::npos);
  EXPECT_NE(verify.output.find("Number of files successfully Verified: 2"), std::string::npos) << verify.output;

  // No time-stamp server: signed, with a warning.
  ToolRun stamped = RunTool("signtool", {"sign", "/f", kBuildSigner, "/fd", "sha256", "/t", "http://ts.invalid", a});
  EXPECT_EQ(stamped.code, 2) << stamped.output;

  // Signing does not ask whether the signer is trusted; that is left to the check that follows.
  ToolRun untrusted = RunTool("signtool", {"sign", "/f", kUntrustedSigner, a});
  EXPECT_EQ(untrusted.code, 0);
  untrusted = RunTool("signtool", {"verify", "/pa", a});
  EXPECT_EQ(untrusted.code, 1);
  EXPECT_NE(untrusted.output.find("terminated in a root certificate which is not trusted"), std::string::npos);

  // A plain text file has no place for a signature.
  ToolRun badFile = RunTool("signtool", {"sign", "/f", kBuildSigner, kSigning + "/openssl.cnf"});
  EXPECT_EQ(badFile.code, 1);
  EXPECT_NE(badFile.output.find("SignTool Error:"), std::string::npos);
}

TEST(Trust, SignsWithAPasswordProtectedPfx) {
  FreshMachine m;
  // A PFX of the build signer, protected by a password.
  std::string pem = winsim::testing::ReadHost(kBuildSigner);
  // The buffer is not copied, so pem has to outlive both readers made on it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Looking for the key has used up the first reader. A new one starts at the top again, so the
  // key may stand before or after the certificates.
  bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // The first certificate in the file is taken as the signer's own; those after it go into the PFX
  // as its chain.
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  STACK_OF(X509)* ca = sk_X509_new_null();
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) sk_X509_push(ca, c);
  BIO_free(bio);
  // The zeros leave algorithms and iteration counts at the defaults of OpenSSL.
  PKCS12* p12 = PKCS12_create("s3cret pass", "signer", key, leaf, ca, 0, 0, 0, 0, 0);
  ASSERT_NE(p12, nullptr);
  const std::string pfx = m.Root() + "/signer.pfx";
  FILE* f = std::fopen(pfx.c_str(), "wb");
  i2d_PKCS12_fp(f, p12);
  std::fclose(f);
  PKCS12_free(p12);
  // PKCS12_create does not take over the key or the certificates, so they are freed here, the
  // chain together with its stack.
  sk_X509_pop_free(ca, X509_free);
  X509_free(leaf);
  EVP_PKEY_free(key);

  winsim::testing::PlaceFixture("unsigned-1.0-x86.msi", L"C:\\T\\a.msi");
  winsim::testing::InstallChild(L"C:\\T\\b.exe");
  ToolRun wrong = RunTool("signtool", {"sign", "/f", pfx, "/p", "wrong", "C:\\T\\a.msi"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.output.find("The specified PFX password is not correct."), std::string::npos) << wrong.output;
  EXPECT_EQ(Verify(L"C:\\T\\a.msi").result, TRUST_E_NOSIGNATURE);  // left as it was

  // The password contains a space and arrives whole, because RunTool passes an argument vector
  // without a shell.
  ToolRun good = RunTool("signtool", {"sign", "/f", pfx, "/p", "s3cret pass", "/fd", "SHA256", "C:\\T\\a.msi", "C:\\T\\b.exe"});
  EXPECT_EQ(good.code, 0) << good.output;
  EXPECT_EQ(Verify(L"C:\\T\\a.msi").result, 0);
  EXPECT_EQ(Verify(L"C:\\T\\b.exe").result, 0);
}

namespace {

// DER of a self-signed certificate whose subject has the given entries, in this order;
// set > 0 joins an entry to the RDN before it.
std::string CertificateWithSubject(const std::vector<std::tuple<std::string, std::string, int>>& entries) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Version numbers count from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  // Position -1 appends, so the subject keeps the order of the list.
  for (const auto& [field, value, set] : entries)
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                               -1, -1, set);
  // The issuer equals the subject, which makes the certificate self-signed. The name is copied, so
  // this has to follow the loop that fills it.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  // Comes last, because the signature covers the fields set before.
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  // With a null pointer OpenSSL allocates the buffer itself, and OPENSSL_free has to release it.
  int n = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

std::wstring NameOf(PCCERT_CONTEXT c, DWORD strType) {
  wchar_t buf[512];
  // The type is passed by address; it is this function's own copy. The returned count includes the
  // terminating null, as the next line checks.
  DWORD n = CertGetNameStringW(c, CERT_NAME_RDN_TYPE, 0, &strType, buf, 512);
  EXPECT_EQ(n, std::wcslen(buf) + 1);
  return buf;
}

}  // namespace

TEST(Trust, CertGetNameStringWritesTheSubjectInTheCertificatesOrder) {
  // The givenName entry is given with -1 and shares one RDN with DC. DER sorts the members of such
  // a set by their encoding, and the shorter givenName entry comes first, hence "G=Given +
  // DC=example" below.
  std::string der = CertificateWithSubject({{"CN", "Last First", 0},
                                            {"OU", "Digital ID Class 3 - Microsoft Software Validation v2", 0},
                                            {"O", "Maker, Inc.", 0},
                                            {"L", "Berlin", 0},
                                            {"ST", "Berlin", 0},
                                            {"C", "DE", 0},
                                            {"emailAddress", "sign@example.invalid", 0},
                                            {"serialNumber", "HRB 1", 0},
                                            {"businessCategory", "Private Organization", 0},
                                            {"1.3.6.1.4.1.311.60.2.1.3", "DE", 0},
                                            {"title", "Say \"hi\"", 0},
                                            {"DC", "example", 0},
                                            {"givenName", "Given", -1}});
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                  reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  ASSERT_NE(c, nullptr);
  // A value with a comma or a quotation mark is put in quotes, and marks inside it are doubled.
  // Types without a short name appear as OID followed by the number.
  EXPECT_EQ(NameOf(c, CERT_X500_NAME_STR),
            L"CN=Last First, OU=Digital ID Class 3 - Microsoft Software Validation v2, O=\"Maker, Inc.\", L=Berlin, "
            L"S=Berlin, C=DE, E=sign@example.invalid, SERIALNUMBER=HRB 1, OID.2.5.4.15=Private Organization, "
            L"OID.1.3.6.1.4.1.311.60.2.1.3=DE, T=\"Say \"\"hi\"\"\", G=Given + DC=example");
  // Reversing turns the order of the RDNs round but leaves the order inside a joined one. The 30
  // characters end in the middle of the doubled quotation mark.
  EXPECT_EQ(NameOf(c, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG).substr(0, 30), L"G=Given + DC=example, T=\"Say \"");
  EXPECT_EQ(NameOf(c, CERT_OID_NAME_STR).substr(0, 24), L"2.5.4.3=Last First, 2.5.");

  // Size first, then a buffer; a short buffer gets a cut, terminated text.
  DWORD type = CERT_X500_NAME_STR;
  // Without a buffer the call returns the needed size, terminator included.
  DWORD needed = CertGetNameStringW(c, CERT_NAME_RDN_TYPE, 0, &type, nullptr, 0);
  EXPECT_EQ(needed, NameOf(c, CERT_X500_NAME_STR).size() + 1);
  wchar_t small[6];
  // Six places hold five characters and the terminating null.
  EXPECT_EQ(CertGetNameStringW(c, CERT_NAME_RDN_TYPE, 0, &type, small, 6), 6u);
  EXPECT_STREQ(small, L"CN=La");
  wchar_t simple[64];
  CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, simple, 64);
  EXPECT_STREQ(simple, L"Last First");

  // A duplicate is a further reference, so the name must still be readable after the first one has
  // been freed.
  PCCERT_CONTEXT copy = CertDuplicateCertificateContext(c);
  EXPECT_TRUE(CertFreeCertificateContext(c));
  EXPECT_EQ(NameOf(copy, CERT_SIMPLE_NAME_STR).substr(0, 12), L"Last First, ");
  EXPECT_TRUE(CertFreeCertificateContext(copy));
  // No certificate: an empty text.
  EXPECT_EQ(CertGetNameStringW(nullptr, CERT_NAME_RDN_TYPE, 0, &type, small, 6), 1u);
  EXPECT_STREQ(small, L"");
}

// A program written through the machine's streams starts once it is closed, even while a helper
// of the signature checker runs: the helper, started meanwhile, holds none of the writer's files
// (a held one makes the start fail with a sharing violation for as long as the helper runs).
TEST(Trust, TheCheckersHelperProgramsHoldNoFileOfTheProcess) {
  FreshMachine machine;
  const std::wstring program = L"C:\\dl\\new.exe";
  winsim::testing::InstallChild(program);
  const std::string bytes = ReadAll(program);
  // Writes the same bytes again through the machine's stream, which is then open for writing when
  // the helper starts.
  winsim::filesystem::ofstream out(winsim::filesystem::path(program), std::ios::binary | std::ios::trunc);
  out << bytes;
  out.flush();
  std::thread helper([] {
    int status = 0;
    std::string output;
    EXPECT_TRUE(winsim::trust::RunProgram({"/bin/sleep", "3"}, "", &status, &output));
  });
  // Lets the helper process start while the stream is still open; otherwise it could not have
  // inherited anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  out.close();
  // Runs about half a second into the helper's three seconds, so a file held by the helper would
  // make this start fail.
  EXPECT_EQ(winsim::testing::RunToEnd(L"\"" + program + L"\" return 7"), 7u);
  // The thread must be joined before it goes out of scope, or the program would be terminated.
  helper.join();
}

namespace {

using winsim::testing::Credential;
using winsim::testing::Mint;
using winsim::testing::Pem;

long Now() { return static_cast<long>(std::time(nullptr)); }

// Wraps the helper of the same name, which returns its error as text, so that a failed signing is
// reported as such and not as a wrong verdict. An empty authority means no time stamp, and stampAt
// is in seconds since 1970.
void SignAuthenticodeWith(const std::wstring& path, const std::string& signerPem, const std::string& digest,
                          const std::string& authorityPem, long stampAt) {
  const std::string error = winsim::testing::SignAuthenticodeWith(Host(path), signerPem, digest, authorityPem, stampAt);
  ASSERT_EQ(error, "");
}

// The counterpart for programs, with a null authority for no stamp. With stampThisSignature false,
// the stamp is one made for another signature.
void SignElfWith(const std::wstring& path, const Credential& signer, const EVP_MD* digest, const Credential* authority,
                 long stampAt, bool stampThisSignature = true) {
  ASSERT_EQ(winsim::testing::SignElfWith(Host(path), signer, digest, authority, stampAt, stampThisSignature), "");
}

}  // namespace

// A signature made while its certificate was valid and time-stamped then stays good once the
// certificate has expired, as on Windows; without a stamp, or with one of no trusted authority or
// made after the expiry, it is refused. File digests of MD5 and SHA-1 are refused as the strong
// signature policy refuses them.
TEST(Trust, TimeStampedSignaturesAreJudgedAtTheirStampAndWeakDigestsAreRefused) {
  FreshMachine m;
  // A root of this test that the machine trusts, whose lifetime covers the years played here.
  const long year = 365L * 24 * 3600;
  // The two numbers are the start and end of validity in seconds from now. Without an issuer the
  // certificate is a root.
  const Credential root = Mint(nullptr, "Test Root", -10 * year, 10 * year);
  const Credential untrustedRoot = Mint(nullptr, "Untrusted Test Root", -10 * year, 10 * year);
  // Valid from three years ago until one year ago; the stamps below are placed against these
  // limits.
  const Credential expired = Mint(&root, "Expired Signer", -3 * year, -year, "codeSigning");
  const Credential current = Mint(&root, "Current Signer", -year, year, "codeSigning");
  // Its lifetime covers both stamp times used below, so an expired authority cannot be the cause
  // of a refusal.
  const Credential authority = Mint(&root, "Time Stamps", -5 * year, 5 * year, "timeStamping");
  const Credential strangeAuthority = Mint(&untrustedRoot, "Other Time Stamps", -5 * year, 5 * year, "timeStamping");
  const std::string dir = m.Root() + "/signers";
  std::filesystem::create_directories(dir);
  // Writes a text into the signers' folder and returns its path; the file is closed before the
  // path is used.
  auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return dir + "/" + name;
  };
  std::string error;
  ASSERT_TRUE(winsim::AddTrustedRoot(file("root.pem", Pem(root, false)), &error)) << error;
  const std::string expiredPem = file("expired.pem", Pem(expired, true) + Pem(root, false));
  const std::string currentPem = file("current.pem", Pem(current, true) + Pem(root, false));
  const std::string authorityPem = file("authority.pem", Pem(authority, true) + Pem(root, false));
  // Carries its own root along, so the chain is complete and fails for lack of trust alone.
  const std::string strangePem = file("strange.pem", Pem(strangeAuthority, true) + Pem(untrustedRoot, false));
  // Two years ago lies between the signer's limits of three years and one year; half a year ago
  // lies after its expiry.
  const long whileValid = Now() - 2 * year, afterExpiry = Now() - year / 2;

  struct Case {
    const char* name;
    std::string signer;
    std::string digest;
    std::string stamper;  // "" for none
    long stampAt;
    LONG expected;
  };
  // A stamp that does not count leaves the signature judged at the present time, hence
  // CERT_E_EXPIRED in three cases. The last case shows that a weak digest is refused even with a
  // good stamp.
  const std::vector<Case> packageCases = {
      {"expired, stamped while valid", expiredPem, "sha256", authorityPem, whileValid, 0},
      {"expired, no stamp", expiredPem, "sha256", "", 0, CERT_E_EXPIRED},
      {"expired, stamped after the expiry", expiredPem, "sha256", authorityPem, afterExpiry, CERT_E_EXPIRED},
      {"expired, stamped by an untrusted authority", expiredPem, "sha256", strangePem, whileValid, CERT_E_EXPIRED},
      {"valid, stamped", currentPem, "sha256", authorityPem, Now() - 60, 0},
      {"valid, SHA-384 digest", currentPem, "sha384", "", 0, 0},
      {"valid, SHA-1 digest", currentPem, "sha1", "", 0, NTE_BAD_ALGID},
      {"valid, MD5 digest", currentPem, "md5", "", 0, NTE_BAD_ALGID},
      {"expired, stamped, SHA-1 digest", expiredPem, "sha1", authorityPem, whileValid, NTE_BAD_ALGID},
  };
  for (const Case& c : packageCases) {
    // A new unsigned package for each case, so that no earlier signature plays a part.
    winsim::testing::PlaceFixture("unsigned-1.0-x86.msi", L"C:\\T\\p.msi");
    SignAuthenticodeWith(L"C:\\T\\p.msi", c.signer, c.digest, c.stamper, c.stampAt);
    EXPECT_EQ(Verify(L"C:\\T\\p.msi").result, c.expected) << "package: " << c.name;
  }
  // Cabinets go through the full checker: the same verdicts.
  if (std::filesystem::exists("/usr/bin/gcab")) {
    WriteAll(L"C:\\T\\payload.txt", "cabinet payload");
    // Picks by position: stamped while valid, not stamped, and SHA-1. Reordering the table above
    // changes what is tested here.
    for (const Case& c : {packageCases[0], packageCases[1], packageCases[6]}) {
      std::filesystem::remove(Host(L"C:\\T\\files.cab"));
      ToolRun made = RunTool("/usr/bin/gcab", {"-c", "-n", Host(L"C:\\T\\files.cab"), Host(L"C:\\T\\payload.txt")});
      ASSERT_EQ(made.code, 0) << made.output;
      SignAuthenticodeWith(L"C:\\T\\files.cab", c.signer, c.digest, c.stamper, c.stampAt);
      EXPECT_EQ(Verify(L"C:\\T\\files.cab").result, c.expected) << "cabinet: " << c.name;
    }
  }

  // Programs of ours carry the stamp as their signer's unsigned attribute.
  struct ElfCase {
    const char* name;
    const Credential* signer;
    const EVP_MD* digest;
    const Credential* stamper;
    long stampAt;
    LONG expected;
  };
  for (const ElfCase& c : std::vector<ElfCase>{
           {"expired, stamped while valid", &expired, EVP_sha256(), &authority, whileValid, 0},
           {"expired, no stamp", &expired, EVP_sha256(), nullptr, 0, CERT_E_EXPIRED},
           {"expired, stamped after the expiry", &expired, EVP_sha256(), &authority, afterExpiry, CERT_E_EXPIRED},
           {"expired, stamped by an untrusted authority", &expired, EVP_sha256(), &strangeAuthority, whileValid,
            CERT_E_EXPIRED},
           {"valid, SHA-1 digest", &current, EVP_sha1(), nullptr, 0, NTE_BAD_ALGID},
       }) {
    winsim::testing::InstallChild(L"C:\\T\\program.exe");
    SignElfWith(L"C:\\T\\program.exe", *c.signer, c.digest, c.stamper, c.stampAt);
    EXPECT_EQ(Verify(L"C:\\T\\program.exe").result, c.expected) << "program: " << c.name;
  }
  // A stamp covers the signature it was made for: one made for another signature is no stamp.
  winsim::testing::InstallChild(L"C:\\T\\program.exe");
  // The same as the first program case, which passes, except for the last argument, so the refusal
  // is due to the stamp belonging to another signature.
  SignElfWith(L"C:\\T\\program.exe", expired, EVP_sha256(), &authority, whileValid, false);
  ToolRun verify = RunTool("signtool", {"verify", "/pa", Host(L"C:\\T\\program.exe")});
  EXPECT_EQ(verify.code, 1);
  EXPECT_NE(verify.output.find("not within its validity period"), std::string::npos) << verify.output;
}
