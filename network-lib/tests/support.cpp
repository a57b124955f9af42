#include "support.h"

#include "ProcUtil.h"

#include <winsim/machine.h>
#include <winsim/trust.h>

#include <fstream>
#include <sstream>

namespace nettest {

const std::string& ServedFolder() { return winsim::testing::ProcessScratchFolder("network-served"); }

e2e::FakeServices& Services() {
  static e2e::FakeServices services([] {
    e2e::FakeServicesOptions options;
    options.root = ServedFolder();
    return options;
  }());
  return services;
}

void ServeFile(const std::string& name, size_t size) {
  std::ofstream out(ServedFolder() + "/" + name, std::ios::binary | std::ios::trunc);
  std::string block(64 * 1024, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  while (size > 0) {
    const size_t n = std::min(size, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

std::string ReadHostFile(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void NetworkTest::SetUp() {
  static const bool curlReady = (http::GlobalInit(), true);
  (void)curlReady;
  winsim::SetImageBitness(32);
  machine = std::make_unique<winsim::testing::FreshMachine>(Facts());
  ProcUtil::ForgetIs64BitWindows();
  std::string error;
  if (!winsim::AddTrustedRoot(e2e::FakeServices::TestRootCertificate(), &error)) ADD_FAILURE() << error;
  Services().Reset();
}

void NetworkTest::TearDown() { machine.reset(); }

}  // namespace nettest
