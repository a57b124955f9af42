/*
 * Adds one certificate file to the machine's trusted roots and answers in certutil's wording,
 * returning 2 for bad usage and 1 when the add fails.
 */
#include "commands.h"

#include "winsim/machine.h"
#include "winsim/trust.h"

#include <cstdio>

// winsim trust add-root FILE: as certutil -addstore Root FILE.
int TrustCommand(const Args& args) {
  if (args.size() != 2 || args[0] != "add-root") {
    std::fprintf(stderr, "usage: winsim trust add-root <certificate file, PEM or DER>\n");
    return 2;
  }
  winsim::EnsureMachine();
  std::string error;
  int added = 0;
  if (!winsim::AddTrustedRoot(args[1], &error, &added)) {
    std::fprintf(stderr, "CertUtil: -addstore command FAILED: %s\n", error.c_str());
    return 1;
  }
  std::printf("Root \"Trusted Root Certification Authorities\"\n");
  // The first format has no %s; printf evaluates the surplus argument and ignores it.
  std::printf(added ? "Certificate added to store.\n" : "Certificate \"%s\" already in store.\n", args[1].c_str());
  std::printf("CertUtil: -addstore command completed successfully.\n");
  return 0;
}
