// The package worker (a copy of the installing process that reads its package for it) gives the
// session what the session would have read itself: the tables, the extracted files, the answer for
// a damaged package or cabinet, and the copy for the cache.
#include "fresh_machine.h"
#include "msi/msi_internal.h"
#include "msi/package_worker.h"
#include "msi_fixtures.h"
#include "winsim/msi_plan.h"
#include "winsim/strings.h"
#include "winsim/windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using winsim::testing::FreshMachine;
using winsim::testing::PlaceFixture;

namespace {

namespace msi = winsim::msi;

// Every field of a package's tables but its path, one per line, so that a difference shows.
std::string Describe(const msi::Package& p) {
  std::wostringstream o;
  o << p.platform << L'|' << p.packageCode << L'|' << p.is64Bit << L'\n';
  for (auto& [k, v] : p.properties) o << L"property " << k << L'=' << v << L'\n';
  for (auto& f : p.features)
    o << L"feature " << f.name << L'|' << f.parent << L'|' << f.title << L'|' << f.level << L'|' << f.display << L'|'
      << f.attributes << L'\n';
  for (auto& [f, c] : p.featureComponents) o << L"featurecomponent " << f << L'|' << c << L'\n';
  for (auto& c : p.components)
    o << L"component " << c.name << L'|' << c.id << L'|' << c.directory << L'|' << c.keyPath << L'|' << c.attributes
      << L'\n';
  for (auto& d : p.directories) o << L"directory " << d.name << L'|' << d.parent << L'|' << d.defaultDir << L'\n';
  for (auto& f : p.files)
    o << L"file " << f.key << L'|' << f.component << L'|' << f.fileName << L'|' << f.size << L'|' << f.sequence << L'\n';
  for (auto& r : p.registry)
    o << L"registry " << r.key << L'|' << r.root << L'|' << r.path << L'|' << r.name << L'|' << r.value << L'|'
      << r.component << L'\n';
  for (auto& u : p.upgrades)
    o << L"upgrade " << u.upgradeCode << L'|' << u.versionMin << L'|' << u.versionMax << L'|' << u.language << L'|'
      << u.actionProperty << L'|' << u.attributes << L'\n';
  for (auto& m : p.media) o << L"media " << m.diskId << L'|' << m.lastSequence << L'|' << m.cabinet << L'\n';
  for (auto& [c, m] : p.launchConditions) o << L"condition " << c << L'|' << m << L'\n';
  return winsim::ToUtf8(o.str());
}

std::string Bytes(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Extracted {
  UINT status = 0;
  std::wstring cabinet;
  std::map<std::wstring, std::string> contents;  // key -> bytes
};

Extracted Contents(UINT status, const std::wstring& cabinet, const std::string& dir,
                   const std::map<std::wstring, std::string>& staged) {
  Extracted e{status, cabinet, {}};
  for (auto& [key, name] : staged) e.contents[key] = Bytes(dir + "/" + name);
  return e;
}

std::set<std::wstring> FileKeys(const msi::Package& p) {
  std::set<std::wstring> keys;
  for (auto& f : p.files) keys.insert(f.key);
  return keys;
}

// Each case reads one package through a worker and then in this process, from two copies of the
// same file (an answer is kept per version of a file, and a worker is only made for a package
// not read before).
TEST(MsiPackageWorker, GivesWhatTheSessionReadsItself) {
  struct Case {
    const char* fixture;
    UINT tables;    // what reading the tables gives
    bool extracts;  // whether all its files come out of its cabinets
  };
  for (const Case& c : std::vector<Case>{
           {"two-features-1.0-x86.msi", ERROR_SUCCESS, true},
           {"two-features-1.0-x64.msi", ERROR_SUCCESS, true},
           {"main-features-14.0.355.3101-x64.msi", ERROR_SUCCESS, true},
           {"office-2010-suite-x64.msi", ERROR_SUCCESS, true},
           {"truncated-cabinet.msi", ERROR_SUCCESS, false},
           {"truncated.msi", ERROR_INSTALL_PACKAGE_INVALID, false},
       }) {
    SCOPED_TRACE(c.fixture);
    FreshMachine machine;
    PlaceFixture(c.fixture, L"C:\\Packages\\worker.msi");
    PlaceFixture(c.fixture, L"C:\\Packages\\self.msi");
    const std::string workerHost = *winsim::HostPath(L"C:\\Packages\\worker.msi");
    const std::string copyHost = machine.Root() + "/copy.msi";
    auto worker = msi::PackageWorker::Start(workerHost, copyHost);
    ASSERT_TRUE(worker) << "a worker is made while this process has a single thread";
    msi::Package byWorker, bySelf;
    ASSERT_EQ(worker->ReadTables(&byWorker), c.tables);
    EXPECT_FALSE(msi::PackageWorker::Start(workerHost, copyHost)) << "its answer is known now";
    ASSERT_EQ(msi::ReadPackage(L"C:\\Packages\\self.msi", &bySelf), c.tables);
    if (c.tables != ERROR_SUCCESS) {
      EXPECT_FALSE(worker->Clean());
      EXPECT_FALSE(worker->WriteCopy());
      continue;
    }
    EXPECT_TRUE(worker->Clean());
    EXPECT_EQ(Describe(byWorker), Describe(bySelf));
    EXPECT_EQ(worker->HasEmbeddedCabinets(), msi::HasEmbeddedCabinets(L"C:\\Packages\\self.msi"));

    const std::set<std::wstring> keys = FileKeys(bySelf);
    const std::string workerDir = machine.Root() + "/by-worker", selfDir = machine.Root() + "/by-self";
    std::filesystem::create_directories(workerDir);
    std::filesystem::create_directories(selfDir);
    std::map<std::wstring, std::string> workerStaged, selfStaged;
    std::wstring workerCabinet, selfCabinet;
    const UINT workerStatus = worker->Extract(workerDir, keys, &workerStaged, &workerCabinet, L"fallback");
    UINT selfStatus;
    {
      std::shared_ptr<msi::Database> database;
      ASSERT_EQ(msi::OpenPackage(L"C:\\Packages\\self.msi", &database), ERROR_SUCCESS);
      std::lock_guard<std::recursive_mutex> lock(msi::AreaLock());
      selfStatus = msi::ExtractEmbeddedFiles(database->db.get(), selfDir, keys, &selfStaged, &selfCabinet);
    }
    const Extracted a = Contents(workerStatus, workerCabinet, workerDir, workerStaged);
    const Extracted b = Contents(selfStatus, selfCabinet, selfDir, selfStaged);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(winsim::ToUtf8(a.cabinet), winsim::ToUtf8(b.cabinet));
    EXPECT_EQ(a.contents, b.contents);
    EXPECT_EQ(c.extracts, a.status == ERROR_SUCCESS && a.contents.size() == keys.size());

    // The copy for the cache: the same tables, no cabinets.
    ASSERT_TRUE(worker->WriteCopy());
    worker.reset();
    ASSERT_TRUE(std::filesystem::is_regular_file(copyHost));
    std::filesystem::create_directories(*winsim::HostPath(L"C:\\Cache"));
    std::filesystem::rename(copyHost, *winsim::HostPath(L"C:\\Cache\\copy.msi"));
    msi::Package copied;
    ASSERT_EQ(msi::ReadPackage(L"C:\\Cache\\copy.msi", &copied), ERROR_SUCCESS);
    EXPECT_EQ(Describe(copied), Describe(bySelf));
    EXPECT_FALSE(msi::HasEmbeddedCabinets(L"C:\\Cache\\copy.msi"));
  }
}

// A file that is plainly no package gets no worker: the session's own open answers for it.
TEST(MsiPackageWorker, NoWorkerForWhatIsNoPackage) {
  FreshMachine machine;
  PlaceFixture("not-an-msi.msi", L"C:\\Packages\\x.msi");
  EXPECT_FALSE(msi::PackageWorker::Start(*winsim::HostPath(L"C:\\Packages\\x.msi"), machine.Root() + "/copy.msi"));
  EXPECT_FALSE(msi::PackageWorker::Start(machine.Root() + "/missing.msi", machine.Root() + "/copy.msi"));
}

}  // namespace
