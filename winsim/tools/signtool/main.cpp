// signtool: signs files and checks their signatures, with signtool's switches, messages and
// exit codes (0 success, 1 failure, 2 warnings). Files are host paths or Windows paths of the
// machine of $WINSIM_ROOT; verify trusts that machine's roots.
#include "winsim/machine.h"
#include "winsim/strings.h"
#include "winsim/trust.h"
#include "winsim/wintrust.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "/name" or "-name" when name is one of the switches; empty otherwise.
std::string SwitchName(const std::string& arg, const std::vector<std::string>& known) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return {};
  std::string name = Lower(arg.substr(1));
  return std::find(known.begin(), known.end(), name) != known.end() ? name : std::string();
}

std::string HostOf(const std::string& arg) {
  bool windows = (arg.size() >= 2 && arg[1] == ':') || arg.find('\\') != std::string::npos;
  if (!windows) return arg;
  return winsim::HostPath(winsim::FromUtf8(arg)).value_or(arg);
}

void Error(const std::string& text) { std::fprintf(stderr, "SignTool Error: %s\n", text.c_str()); }

void Summary(const char* verb, int good, int warnings, int errors) {
  std::printf("\nNumber of files successfully %s: %d\nNumber of warnings: %d\nNumber of errors: %d\n", verb, good,
              warnings, errors);
}

int Usage() {
  std::fprintf(stderr,
               "Usage: signtool <command> [options]\n\n"
               "\tValid commands:\n"
               "\t\tsign       --  Sign files using an embedded signature.\n"
               "\t\tverify     --  Verify embedded signatures.\n\n"
               "signtool sign /f <pfx or pem> [/p <password>] [/fd sha256] [/t <url>] [/v] [/q] <file>...\n"
               "signtool verify /pa [/v] [/q] <file>...\n");
  return 1;
}

int Sign(const std::vector<std::string>& args) {
  winsim::SignRequest request;
  bool verbose = false, quiet = false, timestamp = false;
  std::vector<std::string> files;
  const std::vector<std::string> known = {"f", "p", "fd", "t", "tr", "td", "v", "q"};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = files.empty() ? SwitchName(args[i], known) : std::string();
    if (name.empty()) {
      files.push_back(args[i]);
      continue;
    }
    bool takesValue = name == "f" || name == "p" || name == "fd" || name == "t" || name == "tr" || name == "td";
    if (takesValue && i + 1 >= args.size()) {
      Error("Missing parameter after option: /" + name);
      return 1;
    }
    if (name == "f") request.credentials = HostOf(args[++i]);
    else if (name == "p") request.password = args[++i];
    else if (name == "fd") request.digest = Lower(args[++i]);
    else if (name == "t" || name == "tr") { timestamp = true; ++i; }
    else if (name == "td") ++i;
    else if (name == "v") verbose = true;
    else if (name == "q") quiet = true;
  }
  if (request.credentials.empty()) {
    Error("No certificates were found that met all the given criteria.");
    return 1;
  }
  if (files.empty()) {
    Error("Missing filename.");
    return 1;
  }
  int good = 0, warnings = 0, errors = 0;
  if (!quiet) std::printf("Done Adding Additional Store\n");
  for (const auto& f : files) {
    std::string error;
    if (!winsim::SignHostFile(HostOf(f), request, &error)) {
      Error(error);
      Error("An error occurred while attempting to sign: " + f);
      ++errors;
      continue;
    }
    ++good;
    if (!quiet) std::printf("Successfully signed: %s\n", f.c_str());
    if (timestamp) {
      // The machine reaches no time-stamp server: the signature stays without a time stamp.
      std::fprintf(stderr, "SignTool Warning: No time stamp server can be reached; %s was signed without a time stamp.\n",
                   f.c_str());
      ++warnings;
    }
  }
  if (verbose) Summary("Signed", good, warnings, errors);
  return errors ? 1 : warnings ? 2 : 0;
}

std::string TrustMessage(HRESULT hr, const std::string& file) {
  char code[64];
  std::snprintf(code, sizeof code, "WinVerifyTrust returned error: 0x%08X", static_cast<unsigned>(hr));
  switch (hr) {
    case TRUST_E_NOSIGNATURE: return "No signature found.";
    case CERT_E_UNTRUSTEDROOT:
      return "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust provider.";
    case CERT_E_CHAINING: return "A certificate chain could not be built to a trusted root authority.";
    case CERT_E_EXPIRED:
      return "A required certificate is not within its validity period when verifying against the current system clock.";
    case CERT_E_WRONG_USAGE: return "The certificate is not valid for the requested usage.";
    case TRUST_E_SUBJECT_FORM_UNKNOWN: return "This file format cannot be verified because it is not recognized.";
    case CRYPT_E_FILE_ERROR: return "File not found: " + file;
    case TRUST_E_BAD_DIGEST: return std::string(code) + "\n\tThe digital signature of the object did not verify.";
    case NTE_BAD_ALGID: return std::string(code) + "\n\tInvalid algorithm specified.";
    default: return code;
  }
}

std::string Name(PCCERT_CONTEXT cert, DWORD type, DWORD flags, DWORD strType = CERT_X500_NAME_STR) {
  wchar_t buf[1024];
  CertGetNameStringW(cert, type, flags, &strType, buf, 1024);
  return winsim::ToUtf8(buf);
}

void PrintChain(const std::vector<std::string>& chainDer) {
  std::printf("Signing Certificate Chain:\n");
  std::string indent = "    ";
  for (auto it = chainDer.rbegin(); it != chainDer.rend(); ++it) {
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(it->data()),
                                                    static_cast<DWORD>(it->size()));
    if (!c) continue;
    unsigned char sha1[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(it->data(), it->size(), sha1, &len, EVP_sha1(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
      char b[3];
      std::snprintf(b, sizeof b, "%02X", sha1[i]);
      hex += b;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(it->data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(it->size()));
    struct tm tm {};
    std::string expires;
    if (x && ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm) == 1) {
      char b[64];
      std::strftime(b, sizeof b, "%a %b %d %H:%M:%S %Y", &tm);
      expires = b;
    }
    X509_free(x);
    std::printf("%sIssued to: %s\n%sIssued by: %s\n%sExpires:   %s\n%sSHA1 hash: %s\n\n", indent.c_str(),
                Name(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0).c_str(), indent.c_str(),
                Name(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG).c_str(), indent.c_str(),
                expires.c_str(), indent.c_str(), hex.c_str());
    indent += "    ";
    CertFreeCertificateContext(c);
  }
}

int Verify(const std::vector<std::string>& args) {
  bool verbose = false, quiet = false;
  std::vector<std::string> files;
  const std::vector<std::string> known = {"pa", "v", "q"};
  for (const auto& a : args) {
    std::string name = files.empty() ? SwitchName(a, known) : std::string();
    if (name == "v") verbose = true;
    else if (name == "q") quiet = true;
    else if (name.empty()) files.push_back(a);
    // /pa: the default Authenticode policy, the only one this machine has.
  }
  if (files.empty()) {
    Error("Missing filename.");
    return 1;
  }
  winsim::EnsureMachine();
  int good = 0, errors = 0;
  for (const auto& f : files) {
    if (!quiet) std::printf("Verifying: %s\n", f.c_str());
    winsim::VerifyResult r = winsim::VerifyHostFile(HostOf(f));
    if (verbose && !r.chainDer.empty()) PrintChain(r.chainDer);
    if (!r.chainDer.empty() && !quiet) {
      PCCERT_CONTEXT signer = CertCreateCertificateContext(
          X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(r.chainDer[0].data()), static_cast<DWORD>(r.chainDer[0].size()));
      std::printf("Signer: %s\n", Name(signer, CERT_NAME_RDN_TYPE, 0).c_str());
      CertFreeCertificateContext(signer);
    }
    if (r.result != 0) {
      Error(TrustMessage(r.result, f));
      ++errors;
      continue;
    }
    if (verbose) std::printf("File is not timestamped.\n\n");
    if (!quiet) std::printf("Successfully verified: %s\n", f.c_str());
    ++good;
  }
  if (verbose) Summary("Verified", good, 0, errors);
  return errors ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  winsim::SetImageBitness(64);
  if (argc < 2) return Usage();
  std::string command = Lower(argv[1]);
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "sign") return Sign(args);
  if (command == "verify") return Verify(args);
  Error("Invalid command: " + std::string(argv[1]));
  return Usage();
}
