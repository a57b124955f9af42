// WinVerifyTrust with its state, the provider helpers, and certificate contexts and names.
#include "trust/trust_internal.h"

#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/strings.h"
#include "winsim/trust.h"
#include "winsim/wintrust.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace {

// Emulates the Windows certificate-context and WinVerifyTrust calls on top of OpenSSL. DER bytes
// become reference-counted contexts kept in one global table, and name queries look a context up
// there and turn its subject or issuer into text. A verify request stores its verdict and
// certificate chain in a state object kept in a second table; the WTHelper functions walk from
// that state to its signer and certificates until a close request frees it. Each table has its own
// mutex, and the two are never held together.
struct CertImpl {
  CERT_CONTEXT context{};
  std::string der;
  winsim::trust::X509Ptr x509;
  // The creator holds the first reference; later changes happen only under g_certMutex.
  int refs = 1;
};

std::mutex g_certMutex;
std::map<const CERT_CONTEXT*, CertImpl*>& Certs() {
  // Allocated once and never destroyed, so calls made while static destructors run still find a
  // live table.
  static std::map<const CERT_CONTEXT*, CertImpl*>& certs = *new std::map<const CERT_CONTEXT*, CertImpl*>;
  return certs;
}

PCCERT_CONTEXT NewContext(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) {
    // Empties OpenSSL's error queue, so that this failure is not taken for one of a later call on
    // the thread.
    ERR_clear_error();
    return nullptr;
  }
  auto* impl = new CertImpl;
  impl->der = der;
  impl->x509.reset(x);
  impl->context.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  // Points into impl's own copy of the bytes, so der must stay unchanged as long as the context
  // lives.
  impl->context.pbCertEncoded = reinterpret_cast<BYTE*>(impl->der.data());
  impl->context.cbCertEncoded = static_cast<DWORD>(impl->der.size());
  std::lock_guard<std::mutex> lock(g_certMutex);
  Certs()[&impl->context] = impl;
  return &impl->context;
}

// The result is borrowed: the lock ends with the return, so the caller must hold a reference to
// the context while using it. An unknown context gives null.
X509* X509Of(PCCERT_CONTEXT context) {
  std::lock_guard<std::mutex> lock(g_certMutex);
  auto it = Certs().find(context);
  return it == Certs().end() ? nullptr : it->second->x509.get();
}

// Windows' short names of the attributes; others print as "OID." and the dotted number.
const char* ShortName(const std::string& oid) {
  static const std::map<std::string, const char*>& names = *new const std::map<std::string, const char*>{
      {"2.5.4.3", "CN"},           {"2.5.4.4", "SN"},
      {"2.5.4.5", "SERIALNUMBER"}, {"2.5.4.6", "C"},
      {"2.5.4.7", "L"},            {"2.5.4.8", "S"},
      {"2.5.4.9", "STREET"},       {"2.5.4.10", "O"},
      {"2.5.4.11", "OU"},          {"2.5.4.12", "T"},
      {"2.5.4.13", "Description"}, {"2.5.4.17", "PostalCode"},
      {"2.5.4.18", "POBox"},       {"2.5.4.20", "Phone"},
      {"2.5.4.42", "G"},           {"2.5.4.43", "I"},
      {"2.5.4.46", "dnQualifier"}, {"1.2.840.113549.1.9.1", "E"},
      {"0.9.2342.19200300.100.1.25", "DC"},
  };
  auto it = names.find(oid);
  return it == names.end() ? nullptr : it->second;
}

std::string Oid(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  // OBJ_obj2txt returns the length of the full text even when it cut it to fit, so the count is
  // capped at the 127 characters buf can hold.
  return n > 0 ? std::string(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1))) : std::string();
}

std::wstring EntryValue(X509_NAME_ENTRY* entry) {
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) {
    ERR_clear_error();
    return L"";
  }
  std::wstring out = winsim::FromUtf8(std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)));
  OPENSSL_free(utf8);
  return out;
}

// Values with separators, quotes or outer blanks are quoted, inner quotes doubled.
std::wstring Quoted(const std::wstring& value) {
  bool quote = !value.empty() && (value.front() == L' ' || value.back() == L' ');
  // wcschr also matches the list's own terminator, so the test on c keeps a zero character from
  // forcing quotes.
  for (wchar_t c : value)
    if (std::wcschr(L",+=\"\r\n<>#;", c) && c) quote = true;
  if (!quote) return value;
  // For example, a"b becomes "a""b", and Acme, Inc. becomes "Acme, Inc." in quotes.
  std::wstring out = L"\"";
  for (wchar_t c : value) {
    if (c == L'"') out += L'"';
    out += c;
  }
  return out + L"\"";
}

// Builds the text in two passes: entries are first grouped into RDNs, then joined. C=US followed
// by an RDN of CN=A and OU=B gives "C=US, CN=A + OU=B", or "CN=A + OU=B, C=US" with the reverse
// flag.
std::wstring NameString(X509_NAME* name, DWORD strType) {
  bool reverse = strType & CERT_NAME_STR_REVERSE_FLAG;
  // The low 16 bits choose the format; the flags sit above them.
  DWORD kind = strType & 0xffff;
  struct Rdn {
    std::vector<std::wstring> parts;
  };
  std::vector<Rdn> rdns;
  int last = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    int set = X509_NAME_ENTRY_set(e);
    // Entries of a multi-valued RDN share a set number, so a changed number opens a new group.
    if (rdns.empty() || set != last) rdns.emplace_back();
    last = set;
    std::string oid = Oid(X509_NAME_ENTRY_get_object(e));
    std::wstring value = Quoted(EntryValue(e));
    std::wstring text;
    if (kind == CERT_SIMPLE_NAME_STR) {
      text = value;
    } else if (kind == CERT_OID_NAME_STR) {
      text = winsim::FromUtf8(oid) + L"=" + value;
    } else {
      const char* shortName = ShortName(oid);
      text = (shortName ? winsim::FromUtf8(shortName) : L"OID." + winsim::FromUtf8(oid)) + L"=" + value;
    }
    rdns.back().parts.push_back(text);
  }
  // Only the order of the groups turns round; the parts within one keep theirs.
  if (reverse) std::reverse(rdns.begin(), rdns.end());
  std::wstring out;
  for (size_t i = 0; i < rdns.size(); ++i) {
    if (i) out += L", ";
    for (size_t j = 0; j < rdns[i].parts.size(); ++j) {
      if (j) out += L" + ";
      out += rdns[i].parts[j];
    }
  }
  return out;
}

std::wstring FirstValue(X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  return i < 0 ? L"" : EntryValue(X509_NAME_get_entry(name, i));
}

// ---- trust states ----

struct TrustState {
  CRYPT_PROVIDER_DATA data{};
  CRYPT_PROVIDER_SGNR signer{};
  std::vector<CRYPT_PROVIDER_CERT> certs;
  GUID action{};
};

std::mutex g_stateMutex;
std::set<TrustState*>& States() {
  static std::set<TrustState*>& states = *new std::set<TrustState*>;
  return states;
}

const GUID kGenericVerifyV2 = WINTRUST_ACTION_GENERIC_VERIFY_V2;

TrustState* NewState(const winsim::VerifyResult& verdict, WINTRUST_DATA* data, HWND window) {
  auto* state = new TrustState;
  state->action = kGenericVerifyV2;
  state->data.cbStruct = sizeof(CRYPT_PROVIDER_DATA);
  // Keeps the caller's pointer, not a copy, so it is good only as long as the caller's structure
  // is.
  state->data.pWintrustData = data;
  state->data.fOpenedFile = TRUE;
  state->data.hWndParent = window;
  state->data.pgActionID = &state->action;
  state->data.dwFinalError = static_cast<DWORD>(verdict.result);
  for (size_t i = 0; i < verdict.chainDer.size(); ++i) {
    CRYPT_PROVIDER_CERT cert{};
    cert.cbStruct = sizeof(CRYPT_PROVIDER_CERT);
    cert.pCert = NewContext(verdict.chainDer[i]);
    // A certificate that does not parse is left out, so the signer's chain can be shorter than
    // chainDer.
    if (!cert.pCert) continue;
    X509* x = X509Of(cert.pCert);
    // Asks whether the certificate could have issued itself, by its names and extensions; the
    // signature is not checked here.
    cert.fSelfSigned = X509_check_issued(x, x) == X509_V_OK;
    // Only the last certificate of a chain that verified counts as the root: with three entries,
    // the one at index 2.
    cert.fTrustedRoot = verdict.result == 0 && i + 1 == verdict.chainDer.size();
    state->certs.push_back(cert);
  }
  // Without certificates csSigners stays 0, and WTHelperGetProvSignerFromChain then returns null
  // for every index.
  if (!state->certs.empty()) {
    state->signer.cbStruct = sizeof(CRYPT_PROVIDER_SGNR);
    state->signer.csCertChain = static_cast<DWORD>(state->certs.size());
    // Taken after the loop, because push_back may move the array.
    state->signer.pasCertChain = state->certs.data();
    state->signer.dwError = static_cast<DWORD>(verdict.result);
    state->data.csSigners = 1;
    state->data.pasSigners = &state->signer;
  }
  std::lock_guard<std::mutex> lock(g_stateMutex);
  States().insert(state);
  return state;
}

void CloseState(HANDLE handle) {
  TrustState* state = static_cast<TrustState*>(handle);
  {
    std::lock_guard<std::mutex> lock(g_stateMutex);
    // Erasing decides who frees the state: a null, unknown or already closed handle stops here,
    // and of two threads closing the same one only the first goes on.
    if (!States().erase(state)) return;
  }
  // Gives back the reference NewContext created for each certificate; a caller's duplicate keeps
  // its context alive beyond the state.
  for (auto& c : state->certs) CertFreeCertificateContext(c.pCert);
  delete state;
}

}  // namespace

PCCERT_CONTEXT CertCreateCertificateContext(DWORD certEncodingType, const BYTE* encoded, DWORD encodedSize) {
  if (!(certEncodingType & X509_ASN_ENCODING) || !encoded || !encodedSize) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  PCCERT_CONTEXT c = NewContext(std::string(reinterpret_cast<const char*>(encoded), encodedSize));
  if (!c) SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
  return c;
}

// Returns the same pointer with one more reference, so each successful duplicate needs its own
// CertFreeCertificateContext.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
  std::lock_guard<std::mutex> lock(g_certMutex);
  auto it = Certs().find(context);
  if (it == Certs().end()) return nullptr;
  ++it->second->refs;
  return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (!context) return TRUE;
  CertImpl* doomed = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_certMutex);
    auto it = Certs().find(context);
    if (it == Certs().end()) return TRUE;
    // The last reference takes the entry out of the table under the lock, so no lookup can find it
    // any more; the object itself is deleted after the lock is released.
    if (--it->second->refs == 0) {
      doomed = it->second;
      Certs().erase(it);
    }
  }
  delete doomed;
  return TRUE;
}

// Returns the length in characters with the terminator. An unknown context or an unsupported type
// yields an empty text, and so 1.
DWORD CertGetNameStringW(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* typePara, LPWSTR name,
                         DWORD nameSize) {
  std::wstring text;
  if (X509* x = X509Of(context)) {
    X509_NAME* n = (flags & CERT_NAME_ISSUER_FLAG) ? X509_get_issuer_name(x) : X509_get_subject_name(x);
    switch (type) {
      case CERT_NAME_RDN_TYPE:
        text = NameString(n, typePara ? *static_cast<DWORD*>(typePara) : CERT_SIMPLE_NAME_STR);
        break;
      case CERT_NAME_EMAIL_TYPE:
        text = FirstValue(n, NID_pkcs9_emailAddress);
        break;
      case CERT_NAME_SIMPLE_DISPLAY_TYPE:
      case CERT_NAME_FRIENDLY_DISPLAY_TYPE:
        // The first attribute with a value wins, in this order; a name with none of them falls
        // back to its first entry.
        for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress})
          if (text.empty()) text = FirstValue(n, nid);
        if (text.empty() && X509_NAME_entry_count(n) > 0) text = EntryValue(X509_NAME_get_entry(n, 0));
        break;
      default:
        break;
    }
  }
  DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (!name || !nameSize) return needed;
  // Text that does not fit is cut and still terminated: "Acme" into a buffer of 3 stores "Ac" and
  // returns 3.
  DWORD copy = std::min<DWORD>(needed - 1, nameSize - 1);
  std::wmemcpy(name, text.data(), copy);
  name[copy] = L'\0';
  return copy + 1;
}

LONG WinVerifyTrust(HWND window, GUID* action, LPVOID data) {
  // The action is compared by value, so any copy of the generic verify GUID is accepted.
  if (!action || std::memcmp(action, &kGenericVerifyV2, sizeof(GUID)) != 0) {
    SetLastError(static_cast<DWORD>(TRUST_E_PROVIDER_UNKNOWN));
    return TRUST_E_PROVIDER_UNKNOWN;
  }
  auto* trustData = static_cast<WINTRUST_DATA*>(data);
  if (!trustData || trustData->cbStruct < offsetof(WINTRUST_DATA, dwStateAction) + sizeof(DWORD)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return E_INVALIDARG;
  }
  // Handled before the file is looked at, so closing needs no valid path and verifies nothing.
  if (trustData->dwStateAction == WTD_STATEACTION_CLOSE) {
    CloseState(trustData->hWVTStateData);
    // Cleared so that a second close with the same structure does nothing.
    trustData->hWVTStateData = nullptr;
    return ERROR_SUCCESS;
  }
  winsim::VerifyResult verdict;
  if (trustData->dwUnionChoice != WTD_CHOICE_FILE) {
    verdict.result = TRUST_E_SUBJECT_FORM_UNKNOWN;
  } else if (!trustData->pFile || !trustData->pFile->pcwszFilePath) {
    verdict.result = CRYPT_E_FILE_ERROR;
  } else {
    auto host = winsim::HostPath(trustData->pFile->pcwszFilePath);
    verdict = host ? winsim::VerifyHostFile(*host) : winsim::VerifyResult{CRYPT_E_FILE_ERROR, {}};
  }
  // A state is made for failed verdicts too, so every call with this action needs a later close to
  // free it.
  if (trustData->dwStateAction == WTD_STATEACTION_VERIFY)
    trustData->hWVTStateData = NewState(verdict, trustData, window);
  SetLastError(static_cast<DWORD>(verdict.result));
  return verdict.result;
}

// The handle is looked up before it is dereferenced, so a closed or unknown one gives null. The
// returned pointer is valid only until the state is closed.
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE stateData) {
  std::lock_guard<std::mutex> lock(g_stateMutex);
  auto it = States().find(static_cast<TrustState*>(stateData));
  return it == States().end() ? nullptr : &(*it)->data;
}

CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* provData, DWORD signerIndex,
                                                    BOOL counterSigner, DWORD counterSignerIndex) {
  if (!provData || signerIndex >= provData->csSigners) return nullptr;
  CRYPT_PROVIDER_SGNR* signer = &provData->pasSigners[signerIndex];
  // States built by NewState have no counter signers, so asking for one of theirs gives null.
  if (!counterSigner) return signer;
  return counterSignerIndex < signer->csCounterSigners ? &signer->pasCounterSigners[counterSignerIndex] : nullptr;
}

// Index 0 is the first parsed certificate of the chain; the pointer belongs to the state and ends
// with it.
CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD certIndex) {
  if (!signer || certIndex >= signer->csCertChain) return nullptr;
  return &signer->pasCertChain[certIndex];
}

namespace winsim {

// Counts the verify calls whose state has not been closed yet, which exposes a caller that forgets
// the close.
size_t OpenTrustStateCount() {
  std::lock_guard<std::mutex> lock(g_stateMutex);
  return States().size();
}

}  // namespace winsim
