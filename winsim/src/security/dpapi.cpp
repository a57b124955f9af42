// Data protection under a key of the current user of the machine.
#include "winsim/dpapi.h"

#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/strings.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

// "WSDP", a version byte, then the nonce, the sealed bytes and the tag. The user's SID is the
// associated data, so a blob of another user fails even if it met the same key.
const unsigned char kMagic[5] = {'W', 'S', 'D', 'P', 1};
constexpr size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;

std::mutex g_keyLock;

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

std::string KeyHostPath() {
  const std::wstring folder =
      winsim::UserProfileDirectory() + L"\\AppData\\Roaming\\Microsoft\\Protect\\" + winsim::UserSid();
  auto host = winsim::HostPath(folder + L"\\winsim-master.key");
  return host ? *host : std::string();
}

// The user's key, made on first use; false when the profile holds no readable key.
bool UserKey(unsigned char key[kKeySize]) {
  std::lock_guard<std::mutex> lock(g_keyLock);
  const std::string path = KeyHostPath();
  if (path.empty()) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    unsigned char fresh[kKeySize];
    if (RAND_bytes(fresh, sizeof fresh) != 1) return false;
    // Another process of the same user may make it at the same moment: the first one wins.
    const std::string temp = path + ".tmp" + std::to_string(::getpid());
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return false;
    const bool written = ::write(out, fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh);
    ::close(out);
    if (!written || ::link(temp.c_str(), path.c_str()) != 0) {
      if (errno != EEXIST) {
        ::unlink(temp.c_str());
        return false;
      }
    }
    ::unlink(temp.c_str());
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
  }
  const bool ok = ::read(fd, key, kKeySize) == static_cast<ssize_t>(kKeySize);
  ::close(fd);
  return ok;
}

bool Seal(const unsigned char* key, const std::string& aad, const BYTE* data, size_t size,
          std::vector<unsigned char>& out) {
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return false;
  out.assign(kMagic, kMagic + sizeof kMagic);
  out.insert(out.end(), nonce, nonce + sizeof nonce);
  const size_t start = out.size();
  out.resize(start + size + kTagSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + start, &n, data, static_cast<int>(size)) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + start + n, &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + start + size) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool Open(const unsigned char* key, const std::string& aad, const BYTE* data, size_t size,
          std::vector<unsigned char>& out) {
  const size_t header = sizeof kMagic + kNonceSize;
  if (!data || size < header + kTagSize || std::memcmp(data, kMagic, sizeof kMagic) != 0) return false;
  const size_t length = size - header - kTagSize;
  out.assign(length, 0);
  std::vector<unsigned char> tag(data + size - kTagSize, data + size);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  unsigned char scratch[16];
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, data + sizeof kMagic) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, length ? out.data() : scratch, &n, data + header, static_cast<int>(length)) ==
                1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, scratch, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) out.clear();
  return ok;
}

bool Output(const std::vector<unsigned char>& bytes, DATA_BLOB* out) {
  auto* p = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, bytes.size()));
  if (!p) return false;
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  out->cbData = static_cast<DWORD>(bytes.size());
  out->pbData = p;
  return true;
}

}  // namespace

BOOL CryptProtectData(DATA_BLOB* in, LPCWSTR, DATA_BLOB* entropy, PVOID, CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD,
                      DATA_BLOB* out) {
  if (!in || !out || (in->cbData && !in->pbData) || entropy || prompt) return Fail(ERROR_INVALID_PARAMETER);
  unsigned char key[kKeySize];
  if (!UserKey(key)) return Fail(ERROR_ACCESS_DENIED);
  std::vector<unsigned char> sealed;
  if (!Seal(key, winsim::ToUtf8(winsim::UserSid()), in->pbData, in->cbData, sealed)) return Fail(NTE_BAD_DATA);
  if (!Output(sealed, out)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, PVOID,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD, DATA_BLOB* out) {
  if (!in || !out || entropy || prompt) return Fail(ERROR_INVALID_PARAMETER);
  if (description) *description = nullptr;
  unsigned char key[kKeySize];
  if (!UserKey(key)) return Fail(ERROR_ACCESS_DENIED);
  std::vector<unsigned char> plain;
  if (!Open(key, winsim::ToUtf8(winsim::UserSid()), in->pbData, in->cbData, plain)) return Fail(ERROR_INVALID_DATA);
  if (!Output(plain, out)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
