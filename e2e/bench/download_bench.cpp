// Download speed of the Downloader, progress callback included, against curl's own tool on the
// same file from the same server in the same run.
//
//   build/bin/network_bench [megabytes=200] [rounds=5]
//
// Prints both times and the ratio curl time / Downloader time (1.0: as fast as curl).
#include "Downloader.h"

#include <fake_services.h>
#include <winsim/machine.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  char scratch[] = "/tmp/network-bench-XXXXXX";
  if (!mkdtemp(scratch)) return 1;
  const std::string dir = scratch;
  const std::string served = dir + "/served";
  mkdir(served.c_str(), 0755);
  {
    std::ofstream out(served + "/big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    for (size_t i = 0; i < megabytes; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  setenv("WINSIM_ROOT", (dir + "/machine").c_str(), 1);
  winsim::EnsureMachine();
  winsim::SetImageBitness(32);
  http::GlobalInit();

  e2e::FakeServicesOptions options;
  options.root = served;
  e2e::FakeServices services(options);
  const std::string url = services.Url("/big.bin");
  const std::string curlTarget = dir + "/machine/drive_c/curl.bin";

  double bestCurl = 1e9, bestOurs = 1e9;
  unsigned long calls = 0;
  for (int round = 0; round < rounds; ++round) {
    // curl's own measure of its transfer, without the start of its process.
    FILE* timing = popen(("curl -s -o " + curlTarget + " -w '%{time_total}' " + url).c_str(), "r");
    double curlSeconds = 0;
    if (!timing || std::fscanf(timing, "%lf", &curlSeconds) != 1 || pclose(timing) != 0) return 1;
    bestCurl = std::min(bestCurl, curlSeconds);
    unlink(curlTarget.c_str());

    calls = 0;
    Downloader downloader(url, [&](unsigned, double, double) { ++calls; }, nullptr);
    // As the install flow does: the folder target asks for the name and length first, and the
    // timed part is the transfer with its progress reports.
    downloader.SetTargetFolder(L"C:\\bench", [](const std::string& name) { return name == "big.bin"; });
    auto start = std::chrono::steady_clock::now();
    downloader.Download();
    bestOurs = std::min(bestOurs, Seconds(start));
    // Both targets go between rounds, so neither timed run pays for truncating an old file.
    unlink((dir + "/machine/drive_c/bench/big.bin").c_str());
    if (downloader.GetReceivedBytes() != megabytes << 20) {
      std::fprintf(stderr, "short download: %u bytes\n", downloader.GetReceivedBytes());
      return 1;
    }
  }
  std::printf("%zu MB, best of %d: curl -o %.3f s (%.0f MB/s), Downloader %.3f s (%.0f MB/s, %lu progress calls)\n",
              megabytes, rounds, bestCurl, megabytes / bestCurl, bestOurs, megabytes / bestOurs, calls);
  std::printf("ratio (curl time / Downloader time): %.2f\n", bestCurl / bestOurs);
  services.Stop();
  if (system(("rm -rf " + dir).c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  return bestCurl / bestOurs >= 0.9 ? 0 : 2;
}
