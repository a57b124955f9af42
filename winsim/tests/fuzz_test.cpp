// The readers of winsim that take what comes from outside the process, fed damaged copies of real
// files from a fixed seed: signatures, compound files, packages' tables and cabinets, resource
// archives, the machine's process list and the COM wire. Each case must end, without a crash and
// in its reader's own way (a refusal or an answer), and a damaged signed file is never good.
#include "com_wire_support.h"
#include "compound_file_fixtures.h"
#include "fresh_machine.h"
#include "internal/host.h"
#include "msi/msi_internal.h"
#include "msi_fixtures.h"
#include "mutations.h"
#include "process_support.h"
#include "resources/archive.h"
#include "resources/version_info.h"
#include "signing_fixtures.h"
#include "trust_support.h"
#include "trust/compound_file.h"
#include "winsim/msi_plan.h"
#include "winsim/msiquery.h"
#include "winsim/resources.h"
#include "winsim/strings.h"
#include "winsim/trust.h"
#include "winsim/ui_automation.h"
#include "winsim/windows.h"
#include "winsim/wintrust.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using winsim::testing::FreshMachine;
using winsim::testing::Mutator;

namespace {

const std::string kBuildSigner = std::string(WINSIM_SIGNING_DIR) + "/build-signer.pem";

std::string Host(const std::wstring& windowsPath) { return winsim::HostPath(windowsPath).value_or(""); }
std::string ReadAll(const std::wstring& path) { return winsim::testing::ReadHost(Host(path)); }
void WriteAll(const std::wstring& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(Host(path)).parent_path());
  std::ofstream(Host(path), std::ios::binary | std::ios::trunc) << bytes;
}

LONG Verify(const std::wstring& path) { return winsim::testing::Verify(path).result; }

// Every stream of a compound file by its path of names, as the signature's digest covers them;
// nullopt when the reader refuses the file.
std::optional<std::map<std::string, std::string>> StreamsOf(const std::string& bytes) {
  const std::string path = std::filesystem::temp_directory_path() / ("fuzz-streams-" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  winsim::trust::CompoundFile file;
  std::optional<std::map<std::string, std::string>> streams;
  if (fd >= 0 && file.Open(fd, bytes.size())) {
    streams.emplace();
    std::vector<std::pair<uint32_t, std::string>> storages{{0, ""}};
    while (!storages.empty()) {
      const auto [storage, prefix] = storages.back();
      storages.pop_back();
      for (uint32_t c : file.Children(storage)) {
        const auto& e = file.Entries()[c];
        if (e.type == 1) storages.emplace_back(c, prefix + e.name + "/");
        std::string data;
        if (e.type == 2 && e.name.find(std::string("S\0i\0g\0n\0a\0t\0u\0r\0e", 17)) == std::string::npos &&
            file.ReadStream(c, [&](const char* p, size_t n) { data.append(p, n); }))
          (*streams)[prefix + e.name] = data;
      }
    }
  }
  if (fd >= 0) close(fd);
  std::filesystem::remove(path);
  return streams;
}

// Where the signature's DER lies in a signed file: its SEQUENCE before the signed-data type.
std::pair<size_t, size_t> SignatureRegion(const std::string& bytes) {
  const std::string signedData("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 11);
  const size_t oid = bytes.rfind(signedData);
  if (oid == std::string::npos || oid < 4) return {0, 0};
  const size_t der = oid - 4;
  const size_t length = static_cast<unsigned char>(bytes[der + 2]) << 8 | static_cast<unsigned char>(bytes[der + 3]);
  return {der, std::min(bytes.size(), der + 4 + length)};
}

// The damage of a few bytes inside [from, to) of bytes, the rest as it was.
std::string DamageWithin(Mutator& m, const std::string& bytes, std::pair<size_t, size_t> region, std::string* what) {
  std::string piece = bytes.substr(region.first, region.second - region.first);
  switch (m.Below(3)) {
    case 0:
      *what = "signature bytes changed";
      piece = m.FlipBytes(piece, 1 + m.Below(4));
      break;
    case 1:
      *what = "a signature field overwritten";
      piece = m.OverwriteField(piece);
      break;
    default:
      *what = "a piece of the signature copied elsewhere";
      piece = m.Splice(piece);
      break;
  }
  std::string out = bytes;
  out.replace(region.first, piece.size(), piece);
  return out;
}

// A DER value nested as deep as asked: SEQUENCEs of indefinite length around an INTEGER.
std::string DeepDer(size_t depth) {
  std::string der;
  for (size_t i = 0; i < depth; ++i) der += std::string("\x30\x80", 2);
  der += std::string("\x02\x01\x01", 3);
  for (size_t i = 0; i < depth; ++i) der += std::string(2, '\0');
  return der;
}

std::string Trailer(const std::string& der) {
  std::string out = der;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((static_cast<uint32_t>(der.size()) >> (8 * i)) & 0xff));
  return out + "WSIMSIG1";
}

}  // namespace

// Signed packages and programs of ours, damaged anywhere or inside their signatures: every case is
// refused unless the signed content is what it was (the damage fell on bytes no reader uses).
TEST(Fuzz, DamagedSignedPackagesAndProgramsAreNeverGood) {
  FreshMachine m;
  winsim::testing::PlaceFixture("unsigned-1.0-x86.msi", L"C:\\F\\good.msi");
  winsim::SignRequest request;
  request.credentials = kBuildSigner;
  std::string error;
  ASSERT_TRUE(winsim::SignHostFile(Host(L"C:\\F\\good.msi"), request, &error)) << error;
  // A small program file: what is signed is its bytes, whatever they hold after the ELF mark.
  std::string program = std::string("\x7f" "ELF", 4);
  for (uint32_t i = 0, x = 1; i < 65536; ++i, x = x * 1103515245u + 12345u) program += static_cast<char>(x >> 24);
  WriteAll(L"C:\\F\\good.exe", program);
  ASSERT_TRUE(winsim::SignHostFile(Host(L"C:\\F\\good.exe"), request, &error)) << error;
  const std::string msi = ReadAll(L"C:\\F\\good.msi"), elf = ReadAll(L"C:\\F\\good.exe");
  ASSERT_EQ(Verify(L"C:\\F\\good.msi"), 0);
  ASSERT_EQ(Verify(L"C:\\F\\good.exe"), 0);
  const auto goodStreams = StreamsOf(msi);
  ASSERT_TRUE(goodStreams);
  const uint64_t elfContent = winsim::LengthBeforeSignature(elf);
  const auto msiSignature = SignatureRegion(msi), elfSignature = SignatureRegion(elf);
  ASSERT_GT(msiSignature.second, msiSignature.first);
  ASSERT_GT(elfSignature.second, elfSignature.first);

  Mutator mutator(41);
  std::map<LONG, int> verdicts;
  for (int i = 0; i < 600; ++i) {
    const bool package = i % 2 == 0;
    const std::string& good = package ? msi : elf;
    std::string what;
    const std::string damaged = i % 4 < 2 ? mutator.Damage(good, &what)
                                          : DamageWithin(mutator, good, package ? msiSignature : elfSignature, &what);
    if (damaged == good) continue;
    const std::wstring path = package ? L"C:\\F\\case.msi" : L"C:\\F\\case.exe";
    WriteAll(path, damaged);
    const LONG verdict = Verify(path);
    ++verdicts[verdict];
    if (verdict != 0) continue;
    if (package) {
      EXPECT_EQ(StreamsOf(damaged), goodStreams) << "case " << i << ": " << what << ", accepted with other streams";
    } else {
      EXPECT_EQ(damaged.compare(0, elfContent, elf, 0, elfContent), 0)
          << "case " << i << ": " << what << ", accepted with other content";
    }
  }
  std::ostringstream summary;
  for (const auto& [verdict, count] : verdicts) summary << std::hex << verdict << ": " << std::dec << count << "  ";
  std::printf("verdicts: %s\n", summary.str().c_str());

  // A signature nested a hundred thousand deep, in a program's trailer and as a package's signature.
  WriteAll(L"C:\\F\\deep.exe", elf.substr(0, elfContent) + Trailer(DeepDer(100000)));
  EXPECT_EQ(Verify(L"C:\\F\\deep.exe"), TRUST_E_NOSIGNATURE);
  std::string deepSignature = DeepDer(100000);
  WriteAll(L"C:\\F\\deep.msi",
           winsim::testing::CompoundFileOf({{"", 5, winsim::testing::kNoEntry, winsim::testing::kNoEntry, 1, {}},
                                           {"\x05" "DigitalSignature", 2, winsim::testing::kNoEntry,
                                            winsim::testing::kNoEntry, winsim::testing::kNoEntry, deepSignature}}));
  EXPECT_EQ(Verify(L"C:\\F\\deep.msi"), TRUST_E_NOSIGNATURE);
}

// A package time-stamped while its expired certificate was valid, its signature damaged: the
// stamp's token is read and checked under the damage, and only a token that still verifies
// keeps the package good.
TEST(Fuzz, DamagedTimeStampsOfAnExpiredSignerAreReadSafely) {
  FreshMachine m;
  const long year = 365L * 24 * 3600;
  const auto root = winsim::testing::Mint(nullptr, "Fuzz Root", -10 * year, 10 * year);
  const auto signer = winsim::testing::Mint(&root, "Expired Signer", -3 * year, -year, "codeSigning");
  const auto authority = winsim::testing::Mint(&root, "Time Stamps", -5 * year, 5 * year, "timeStamping");
  const std::string dir = m.Root() + "/signers";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/root.pem") << winsim::testing::Pem(root, false);
  std::ofstream(dir + "/signer.pem") << winsim::testing::Pem(signer, true) << winsim::testing::Pem(root, false);
  std::ofstream(dir + "/authority.pem") << winsim::testing::Pem(authority, true) << winsim::testing::Pem(root, false);
  std::string error;
  ASSERT_TRUE(winsim::AddTrustedRoot(dir + "/root.pem", &error)) << error;
  winsim::testing::PlaceFixture("unsigned-1.0-x86.msi", L"C:\\F\\stamped.msi");
  ASSERT_EQ(winsim::testing::SignAuthenticodeWith(Host(L"C:\\F\\stamped.msi"), dir + "/signer.pem", "sha256",
                                                  dir + "/authority.pem", std::time(nullptr) - 2 * year),
            "");
  ASSERT_EQ(Verify(L"C:\\F\\stamped.msi"), 0);
  const std::string good = ReadAll(L"C:\\F\\stamped.msi");
  const auto region = SignatureRegion(good);
  ASSERT_GT(region.second, region.first);

  Mutator mutator(4101);
  int accepted = 0;
  for (int i = 0; i < 150; ++i) {
    std::string what;
    const std::string damaged = DamageWithin(mutator, good, region, &what);
    WriteAll(L"C:\\F\\case.msi", damaged);
    accepted += Verify(L"C:\\F\\case.msi") == 0;
  }
  std::printf("still good after damage to the signature: %d of 150\n", accepted);
}

// Packages with damaged tables and streams open as packages or are refused, and what opens is read
// whole: every table, the summary, the engine's reading of its tables, its plan and its cabinet.
TEST(Fuzz, DamagedPackagesAreReadOrRefused) {
  FreshMachine m;
  winsim::testing::PlaceFixture("two-features-1.0-x86.msi", L"C:\\F\\good.msi");
  const std::string good = ReadAll(L"C:\\F\\good.msi");
  Mutator mutator(7);
  int opened = 0;
  for (int i = 0; i < 120; ++i) {
    std::string what;
    const std::wstring path = L"C:\\F\\case-" + std::to_wstring(i) + L".msi";
    WriteAll(path, mutator.Damage(good, &what));
    SCOPED_TRACE("case " + std::to_string(i) + ": " + what);
    MSIHANDLE db = 0;
    if (MsiOpenDatabaseW(path.c_str(), MSIDBOPEN_READONLY, &db) != ERROR_SUCCESS) continue;
    ++opened;
    MSIHANDLE view = 0, record = 0;
    std::vector<std::wstring> tables;
    if (MsiDatabaseOpenViewW(db, L"SELECT `Name` FROM `_Tables`", &view) == ERROR_SUCCESS && MsiViewExecute(view, 0) == 0) {
      while (MsiViewFetch(view, &record) == ERROR_SUCCESS) {
        wchar_t name[256];
        DWORD size = 256;
        if (MsiRecordGetStringW(record, 1, name, &size) == ERROR_SUCCESS) tables.push_back(name);
        MsiCloseHandle(record);
      }
      MsiCloseHandle(view);
    }
    for (const auto& table : tables) {
      if (table.find(L'`') != std::wstring::npos) continue;
      if (MsiDatabaseOpenViewW(db, (L"SELECT * FROM `" + table + L"`").c_str(), &view) != ERROR_SUCCESS) continue;
      if (MsiViewExecute(view, 0) == ERROR_SUCCESS) {
        while (MsiViewFetch(view, &record) == ERROR_SUCCESS) {
          for (UINT f = 1; f <= MsiRecordGetFieldCount(record); ++f) {
            wchar_t text[64];
            DWORD size = 64;
            MsiRecordGetStringW(record, f, text, &size);
          }
          MsiCloseHandle(record);
        }
      }
      MsiCloseHandle(view);
    }
    MSIHANDLE summary = 0;
    if (MsiGetSummaryInformationW(db, nullptr, 0, &summary) == ERROR_SUCCESS) {
      for (UINT property = 1; property < 20; ++property) {
        UINT type = 0;
        INT value = 0;
        FILETIME time{};
        wchar_t text[64];
        DWORD size = 64;
        MsiSummaryInfoGetPropertyW(summary, property, &type, &value, &time, text, &size);
      }
      MsiCloseHandle(summary);
    }
    MsiCloseHandle(db);
    winsim::msi::Package package;
    if (winsim::msi::ReadPackage(path, &package) == ERROR_SUCCESS) {
      winsim::msi::InstallPlan plan;
      winsim::msi::PlanInstall(package, {{L"ADDLOCAL", L"ALL"}}, {}, &plan);
    }
    std::map<std::wstring, uint64_t> entries;
    winsim::msi::ReadCabinetEntries(path, &entries);
  }
  std::printf("opened: %d of 120\n", opened);
}

// The embedded cabinet damaged in place, the package around it intact: its listing and its
// extraction in this process end with its files or with the engine's error for a damaged package.
TEST(Fuzz, DamagedCabinetsAreReadOrRefused) {
  FreshMachine m;
  winsim::testing::PlaceFixture("two-features-1.0-x86.msi", L"C:\\F\\good.msi");
  const std::string good = ReadAll(L"C:\\F\\good.msi");
  const size_t cab = good.find("MSCF");
  ASSERT_NE(cab, std::string::npos);
  size_t cabSize = 0;  // the header's cbCabinet
  for (int i = 3; i >= 0; --i) cabSize = cabSize << 8 | static_cast<uint8_t>(good[cab + 8 + i]);
  ASSERT_LE(cab + cabSize, good.size());
  winsim::msi::Package package;
  ASSERT_EQ(winsim::msi::ReadPackage(L"C:\\F\\good.msi", &package), ERROR_SUCCESS);
  std::set<std::wstring> keys;
  for (const auto& f : package.files) keys.insert(f.key);

  Mutator mutator(1335);
  std::map<UINT, int> statuses;
  for (int i = 0; i < 150; ++i) {
    std::string what;
    // The header and the folder and file records first, where a reader's walk is decided.
    const size_t end = cab + (i % 2 ? std::min<size_t>(cabSize, 512) : cabSize);
    const std::wstring path = L"C:\\F\\cab-" + std::to_wstring(i) + L".msi";
    WriteAll(path, DamageWithin(mutator, good, {cab, end}, &what));
    SCOPED_TRACE("case " + std::to_string(i) + ": " + what);
    std::map<std::wstring, uint64_t> entries;
    const UINT listed = winsim::msi::ReadCabinetEntries(path, &entries);
    EXPECT_TRUE(listed == ERROR_SUCCESS || listed == ERROR_INSTALL_PACKAGE_INVALID) << listed;
    std::shared_ptr<winsim::msi::Database> database;
    if (winsim::msi::OpenPackage(path, &database) != ERROR_SUCCESS) continue;
    const std::string dir = m.Root() + "/staged-" + std::to_string(i);
    std::filesystem::create_directories(dir);
    std::map<std::wstring, std::string> staged;
    std::wstring cabinet;
    UINT status;
    {
      std::lock_guard<std::recursive_mutex> lock(winsim::msi::AreaLock());
      status = winsim::msi::ExtractEmbeddedFiles(database->db.get(), dir, keys, &staged, &cabinet);
    }
    ++statuses[status];
    EXPECT_TRUE(status == ERROR_SUCCESS || status == ERROR_INSTALL_PACKAGE_INVALID) << status;
    std::filesystem::remove_all(dir);
  }
  for (const auto& [status, count] : statuses) std::printf("extraction %u: %d\n", status, count);
}

// Damaged resource archives, alone and as the archive of a program file: listed or refused, and an
// entry read is the size its listing gives.
TEST(Fuzz, DamagedResourceArchivesAreReadOrRefused) {
  FreshMachine m;
  // A program's resources: its version, a settings document, a page and a picture.
  winsim::detail::ResourceSet set;
  auto key = [](const wchar_t* type, WORD id, WORD language) {
    winsim::detail::ResourceKey k;
    k.type = *winsim::detail::ResourceIdOf(type);
    k.name.id = id;
    k.language = language;
    return k;
  };
  set[key(RT_VERSION, 1, 1033)] =
      winsim::detail::BuildVersionInfoBlock(*winsim::detail::FixedInfoOfVersionText("14.0.355.3101"));
  set[key(L"SETTINGS", 10005, 1024)] = R"({"applicationSettings":{"mutable":{"updates":{"check":1}}},"signature":"AA=="})";
  set[key(L"HTML", 101, 1033)] = "<html><body><div .page #welcome>Welcome</div></body></html>";
  set[key(L"PNG", 102, 1024)] = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x42');
  std::string archive;
  ASSERT_TRUE(winsim::detail::WriteResourceArchive(set, &archive));
  const std::string image = std::string("\x7f" "ELF", 4) + std::string(4096, '\0');

  Mutator mutator(10005);
  int listed = 0;
  for (int i = 0; i < 300; ++i) {
    std::string what;
    // The central directory and end record are at the archive's end: damage goes there as often.
    std::string damaged = i % 2 ? mutator.Damage(archive, &what)
                                : DamageWithin(mutator, archive, {archive.size() - std::min<size_t>(archive.size(), 4096),
                                                                  archive.size()}, &what);
    SCOPED_TRACE("case " + std::to_string(i) + ": " + what);
    for (int inPlace = 0; inPlace < 2; ++inPlace) {
      auto reader = inPlace ? winsim::detail::ResourceArchiveReader::OpenInPlace(damaged)
                            : winsim::detail::ResourceArchiveReader::Open(damaged);
      if (!reader) continue;
      ++listed;
      for (const auto& item : reader->Items()) {
        std::string data;
        if (reader->Read(item, &data)) {
          EXPECT_EQ(data.size(), item.size);
        }
      }
    }
    if (i % 8 == 0) {
      // As a file's resources, through the calls programs make.
      WriteAll(L"C:\\F\\program.exe", image + damaged);
      GetFileVersionInfoSizeW(L"C:\\F\\program.exe", nullptr);
      if (HMODULE module = LoadLibraryExW(L"C:\\F\\program.exe", nullptr, LOAD_LIBRARY_AS_DATAFILE)) {
        if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), RT_VERSION)) {
          HGLOBAL loaded = LoadResource(module, found);
          EXPECT_TRUE(loaded == nullptr || LockResource(loaded) != nullptr || SizeofResource(module, found) == 0);
        }
        FreeLibrary(module);
      }
    }
  }
  std::printf("listed: %d of 600\n", listed);
}

// The machine's process list with its cursor file damaged between looks (its text, or its length
// with it): every look still knows this process.
TEST(Fuzz, ADamagedProcessListCursorIsReadOrRebuilt) {
  FreshMachine m;
  const std::string cursor = m.Root() + "/.proc/running/cursor";
  winsim::detail::MachineProcessIds();
  std::string good = winsim::testing::ReadHost(cursor);
  good.resize(good.find('\0') == std::string::npos ? good.size() : good.find('\0'));
  ASSERT_NE(good.find("last "), std::string::npos) << good;

  Mutator mutator(65536);
  for (int i = 0; i < 120; ++i) {
    std::string what;
    const std::string text = mutator.DamageText(good, &what);
    SCOPED_TRACE("case " + std::to_string(i) + ": " + what);
    const int fd = open(cursor.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    const std::vector<int> ids = winsim::detail::MachineProcessIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<int>(getpid())), ids.end());
  }
}

namespace {

const wchar_t kComClass[] = L"{5A2E7C10-3B4D-4E8F-9A61-2C7D8E9F0A1C}";

// Sends a line and reads the answer's line; nullopt when the server closed the connection.
std::optional<std::string> Exchange(int fd, const std::string& line) {
  std::string sent = line + "\n";
  for (size_t off = 0; off < sent.size();) {
    const ssize_t n = send(fd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return std::nullopt;
    off += static_cast<size_t>(n);
  }
  std::string answer;
  char c = 0;
  while (recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') return answer;
    answer += c;
  }
  return std::nullopt;
}

}  // namespace

// Requests of every shape on the COM wire, made from the requests a client sends: each gets an
// answer in the wire's form, or its connection is closed, and the server serves on.
TEST(Fuzz, DamagedComRequestsAreAnsweredAndTheServerServesOn) {
  FreshMachine m;
  winsim::testing::InstallChild();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  CLSID clsid;
  CLSIDFromString(kComClass, &clsid);
  winsim::testing::Started server;
  winsim::testing::Start(server, std::wstring(L"C:\\Tools\\child.exe comserver ") + kComClass);
  ASSERT_TRUE(server.ok);
  IDispatch* object = nullptr;
  for (int i = 0; i < 200 && !object; ++i) {
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object))))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(object, nullptr);

  const nlohmann::json requests[] = {
      {{"op", "create"}, {"iid", "{00020400-0000-0000-C000-000000000046}"}},
      {{"op", "ids"}, {"names", {"Where", "Add"}}},
      {{"op", "invoke"}, {"dispid", 2}, {"flags", 1}, {"args", {{{"vt", 3}, {"v", 1}}, {{"vt", 8}, {"v", "x"}}}}},
      {{"op", "typeinfocount"}},
      {{"op", "typeinfo"}, {"index", 0}, {"lcid", 1033}},
  };
  Mutator mutator(0x800401F0);
  int fd = winsim::testing::RawConnect(clsid);
  ASSERT_GE(fd, 0);
  Exchange(fd, requests[0].dump());
  int closed = 0;
  for (int i = 0; i < 300; ++i) {
    std::string what;
    std::string line = mutator.DamageJson(requests[mutator.Below(std::size(requests))], &what);
    std::replace(line.begin(), line.end(), '\n', ' ');
    SCOPED_TRACE("case " + std::to_string(i) + ": " + what);
    const auto answer = Exchange(fd, line);
    if (!answer) {
      // Only a line past the wire's bound ends the connection.
      EXPECT_GT(line.size(), 1u << 20);
      ++closed;
      close(fd);
      fd = winsim::testing::RawConnect(clsid);
      ASSERT_GE(fd, 0);
      Exchange(fd, requests[0].dump());
      continue;
    }
    const auto reply = nlohmann::json::parse(*answer, nullptr, false);
    ASSERT_TRUE(reply.is_object() && reply.contains("hr")) << *answer;
    if (reply.value("op", "") == "release") break;
  }
  close(fd);
  std::printf("connections closed: %d\n", closed);

  // The object of the ordinary client still answers.
  LPOLESTR names[] = {const_cast<LPOLESTR>(L"Where")};
  DISPID id = DISPID_UNKNOWN;
  EXPECT_EQ(object->GetIDsOfNames(IID_IUnknown, names, 1, 0, &id), S_OK);
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(object->Invoke(id, IID_IUnknown, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
  VariantClear(&result);
  for (int i = 0; i < 100; ++i) {
    try {
      auto reply = winsim::ui::Request(static_cast<int>(server.pi.dwProcessId),
                                       {{"cmd", "answer"}, {"kind", "messagebox"}, {"value", 1}});
      if (reply.value("ok", false)) break;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  object->Release();
  EXPECT_EQ(WaitForSingleObject(server.pi.hProcess, 10000), WAIT_OBJECT_0);
  CoUninitialize();
}
