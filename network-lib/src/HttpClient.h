// The HTTP client: one libcurl easy handle behind an abstract interface.
#pragma once

#include "HttpErrors.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace http {

struct Proxy {
  int32_t port = 0;
  std::string host;
};

struct ProxyCredentials {
  std::string user;
  std::string password;
};

// Supplied by the caller; held by the client for its whole life.
class Settings {
 public:
  virtual std::string GetUserAgent() = 0;
  virtual bool VerifyPeer() = 0;
  virtual std::string GetSslTag() = 0;
  virtual std::vector<Proxy> GetProxies(const std::string& url) = 0;
  virtual ProxyCredentials GetProxyCredentials(const Proxy& proxy) = 0;

 protected:
  // Owners always hold the concrete class through shared pointers made for it.
  ~Settings() = default;
};

enum class FormFieldType { File = 0, FileName = 1, Name = 2, Contents = 3, ContentType = 4 };

struct FormField {
  FormFieldType type = FormFieldType::Contents;
  std::string value;
};

using FormPart = std::vector<FormField>;
using Form = std::vector<FormPart>;

struct RequestInfo {
  std::string method;
  std::string url;
  Form form;
  std::map<std::string, std::string> headers;
  std::string body;
  // The whole exchange's limit in seconds; 0: only the stall limit ends it.
  long timeoutSeconds = 0;
};

struct ResponseInfo {
  long status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  // server_error for a status of 400 or more: the body as message, no URL.
  void ThrowOnError() const;
};

struct ContentInfo {
  std::string effectiveUrl;
  std::string fileName;
  std::string contentType;
  int32_t contentLength = 0;
  // The whole length as the server announced it (-1 for none): the 32-bit field above cannot
  // hold 2 GiB or more, and the free-space test must not take such a file for a small one.
  int64_t fullContentLength = -1;
  // The server's status for the question; 0 when none was read.
  long status = 0;
};

struct DownloadResult {
  long status = 0;
  std::string contentType;
};

// (total, now) in bytes; false aborts the transfer.
using ProgressFunction = std::function<bool(double total, double now)>;

enum class AuthMethod { None = 0, Basic = 1, Digest = 2, Negotiate = 3, Ntlm = 4, Any = 5 };

// libcurl's callback shapes.
using ReadCallback = size_t (*)(char* buffer, size_t size, size_t count, void* data);
using WriteCallback = size_t (*)(char* buffer, size_t size, size_t count, void* data);
using ProgressCallback = int (*)(void* data, double downloadTotal, double downloaded, double uploadTotal,
                                 double uploaded);

// Bounds of every transfer, as a user expects of a downloader: a server that never connects,
// stops sending, never answers or redirects in circles ends the transfer with an error instead
// of holding it for ever. Process-wide; a client takes them at each operation.
struct TransferLimits {
  long connectTimeoutSeconds = 30;
  long stallSeconds = 60;  // no byte in either direction for this long ends the transfer
  long maxRedirects = 10;
};
void SetTransferLimits(const TransferLimits& limits);
TransferLimits GetTransferLimits();

class Client {
 public:
  virtual ~Client() = default;
  virtual void SetAuthMethod(AuthMethod kind) = 0;
  virtual void SetCredentials(const std::wstring& user, const std::wstring& password) = 0;
  virtual void SetProxyCredentials(const std::wstring& user, const std::wstring& password) = 0;
  virtual void SetCookie(const std::string& cookie) = 0;
  virtual void CheckConnection(const std::string& url) = 0;
  virtual ResponseInfo Request(const RequestInfo& request, ReadCallback read, void* readData, int64_t uploadSize,
                               WriteCallback write, void* writeData, ProgressCallback progress,
                               void* progressData) = 0;
  // keepGoing is asked while the request waits on the server; false ends it as cancelled.
  virtual ContentInfo GetContentInfo(const std::string& url, const ProgressFunction& keepGoing = {}) = 0;
  virtual DownloadResult DownloadToFile(const std::string& url, const std::string& path,
                                        const ProgressFunction& progress) = 0;
  virtual bool UploadForm(const std::string& url, const Form& parts, const ProgressFunction& progress) = 0;
  // May come from another thread while a transfer runs; never waits for it.
  virtual void Pause(bool pause) = 0;
};

std::shared_ptr<Client> CreateClient(const std::shared_ptr<Settings>& settings);
// Once per process, before any client exists; later calls, from any thread, wait for the first.
void GlobalInit();
// Before each transfer of a libcurl easy handle (after GlobalInit): a direct transfer takes part
// in the process's pool of open connections, TLS sessions and name lookups, as the system's web
// stack keeps one for a process, so that a request to a server the process spoke to a moment ago
// goes over the connection still open. A transfer through a proxy keeps to the handle's own
// connections: libcurl would take a pooled tunnel whatever credentials the proxy had been given,
// so a changed password would never reach the proxy. Cookies stay each handle's own.
void ShareConnections(void* curl, bool direct);

}  // namespace http
