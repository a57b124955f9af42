// Download speed of the Downloader, progress callback included, against curl's own tool on the
// same file from the same server in the same run, over http and over https (the server's
// certificate checked by both against the machine's trusted roots).
//
//   build/bin/network_bench [megabytes=200] [runs=3] [rounds=3]
//
// The Downloader's timed part is its transfer on the connection that its question for the file's
// name opened (the install flow asks first); curl's is its own measure of the same part: its
// total less its connect and TLS handshake, which it prints beside.
// Each run prints the load before it and, per scheme, the best of its rounds for each side and
// the ratio curl time / Downloader time (1.0: as fast as curl). The goal is 1.0 for both schemes
// over the best times of all runs; the exit status is 2 when one misses it.
#include "Downloader.h"
#include "proc_sampler.h"

#include <fake_services.h>
#include <winsim/machine.h>
#include <winsim/trust.h>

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

struct Best {
  double curl = 1e9, curlConnect = 0, ours = 1e9;
  void Take(const Best& other) {
    if (other.curl < curl) {
      curl = other.curl;
      curlConnect = other.curlConnect;
    }
    ours = std::min(ours, other.ours);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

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
  std::string error;
  if (!winsim::AddTrustedRoot(e2e::FakeServices::TestRootCertificate(), &error)) {
    std::fprintf(stderr, "cannot trust the services' root: %s\n", error.c_str());
    return 1;
  }
  // curl checks the server against exactly the roots the Downloader takes from the machine.
  const std::string roots = dir + "/roots.pem";
  std::ofstream(roots) << winsim::TrustedRootsPem();
  http::GlobalInit();

  e2e::FakeServicesOptions options;
  options.root = served;
  e2e::FakeServices services(options);
  const std::string curlTarget = dir + "/machine/drive_c/curl.bin";
  const char* schemes[] = {"http", "https"};
  Best total[2];
  int code = 0;

  for (int run = 0; run < runs && code == 0; ++run) {
    const double load = bench::LoadAverage();
    std::printf("run %d (load %.2f):", run + 1, load);
    for (int s = 0; s < 2; ++s) {
      const std::string url = services.Url("/big.bin", schemes[s]);
      const std::string curlLine = "curl -s --cacert " + roots + " -o " + curlTarget +
                                   " -w '%{time_total} %{time_appconnect} %{time_connect}' " + url;
      if (run == 0 && s == 0) std::printf("\n  floor: %s (and the same for https)\n ", curlLine.c_str());
      Best best;
      for (int round = 0; round < rounds; ++round) {
        // curl's own measure, without the start of its process.
        FILE* timing = popen(curlLine.c_str(), "r");
        double curlSeconds = 0, appConnect = 0, connect = 0;
        if (!timing || std::fscanf(timing, "%lf %lf %lf", &curlSeconds, &appConnect, &connect) != 3 ||
            pclose(timing) != 0) {
          std::fprintf(stderr, "curl failed: %s\n", curlLine.c_str());
          code = 1;
          break;
        }
        const double connected = std::max(appConnect, connect);
        if (curlSeconds - connected < best.curl) {
          best.curl = curlSeconds - connected;
          best.curlConnect = connected;
        }
        unlink(curlTarget.c_str());

        unsigned long calls = 0;
        Downloader downloader(url, [&](unsigned, double, double) { ++calls; }, nullptr);
        // As the install flow does: the folder target asks for the name and length first, and the
        // timed part is the transfer with its progress reports.
        downloader.SetTargetFolder(L"C:\\bench", [](const std::string& name) { return name == "big.bin"; });
        auto start = std::chrono::steady_clock::now();
        downloader.Download();
        best.ours = std::min(best.ours, Seconds(start));
        // Both targets go between rounds, so neither timed run pays for truncating an old file.
        unlink((dir + "/machine/drive_c/bench/big.bin").c_str());
        if (downloader.GetReceivedBytes() != megabytes << 20) {
          std::fprintf(stderr, "short download: %u bytes\n", downloader.GetReceivedBytes());
          code = 1;
          break;
        }
      }
      if (code != 0) break;
      std::printf(" %s: curl %.3f s (after its connect%s of %.4f s), Downloader %.3f s, ratio %.2f;", schemes[s],
                  best.curl, s == 1 ? " and TLS" : "", best.curlConnect, best.ours, best.curl / best.ours);
      total[s].Take(best);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  if (code == 0) {
    bool met = true;
    for (int s = 0; s < 2; ++s) {
      const double ratio = total[s].curl / total[s].ours;
      met = met && ratio >= 1.0;
      std::printf("%s, %zu MB, best of %d runs of %d: curl -o %.3f s (%.0f MB/s), Downloader %.3f s (%.0f MB/s), "
                  "ratio (curl time / Downloader time) %.2f\n",
                  schemes[s], megabytes, runs, rounds, total[s].curl, megabytes / total[s].curl, total[s].ours,
                  megabytes / total[s].ours, ratio);
    }
    std::printf("goal: ratio at least 1.0 over http and https: %s\n", met ? "met" : "missed");
    code = met ? 0 : 2;
  }
  services.Stop();
  if (system(("rm -rf " + dir).c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  return code;
}
