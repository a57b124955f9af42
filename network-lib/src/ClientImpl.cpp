/*
 * Carries out HTTP requests, downloads, form uploads and connection checks on one libcurl handle
 * that lives as long as the client. Options stay on that handle between calls, so an operation
 * first sets what it needs, runs Perform, and then takes back pointers to its own locals. Perform
 * picks the direct way or tries the proxies from the settings in turn, and libcurl calls back into
 * the free functions here for bodies, headers and progress. Transfer limits are shared by the
 * whole process under their own mutex. A pause asked for on another thread is only noted, and the
 * progress hook applies it.
 */
#include "ClientImpl.h"

#include <winsim/filesystem.h>
#include <winsim/network.h>
#include <winsim/strings.h>
#include <winsim/trust.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <vector>

namespace http {
namespace {

// An answer kept in memory (a service's JSON, an upload's reply) is never near this; one that
// grows past it, for instance a small compressed body inflating, ends the transfer.
constexpr size_t kMaxAnswerBytes = 16u << 20;

// Guards g_limits, which is copied in and out whole, so a reader cannot meet a half-changed set.
std::mutex g_limitsMutex;
TransferLimits g_limits;

// Reports the bytes as taken, since a smaller count would end the transfer with a write error.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

size_t AppendBounded(std::string& to, const char* buffer, size_t n) {
  // The bound is 16,777,216 bytes, and an answer of just that size still fits. With 16,777,000
  // bytes held, a piece of 216 is added and one of 217 is refused whole.
  if (to.size() + n > kMaxAnswerBytes) return 0;  // a short count stops libcurl with a write error
  to.append(buffer, n);
  return n;
}

size_t AppendBody(char* buffer, size_t size, size_t count, void* data) {
  return AppendBounded(static_cast<ResponseInfo*>(data)->body, buffer, size * count);
}

size_t AppendToString(char* buffer, size_t size, size_t count, void* data) {
  return AppendBounded(*static_cast<std::string*>(data), buffer, size * count);
}

// Gets one header line at a time. For "Content-Type: text/html\r\n" the rest after the colon has
// 12 characters, of which 9 are kept from the second on: "text/html".
size_t ParseHeader(char* buffer, size_t size, size_t count, void* data) {
  const size_t n = size * count;
  std::string line(buffer, n);
  const size_t colon = line.find(':');
  // Status lines and the blank line that ends the headers have no colon; they are passed over but
  // still count as taken.
  if (colon == std::string::npos) return n;
  std::string name = line.substr(0, colon);
  // Drop the blank after the colon and the line end.
  const std::string rest = line.substr(colon + 1);
  const std::string value = rest.size() > 2 ? rest.substr(1, rest.size() - 3) : rest.substr(rest.empty() ? 0 : 1);
  // A name that comes again replaces the earlier value, also when it comes from a later response
  // of a redirect chain.
  static_cast<ResponseInfo*>(data)->headers[name] = value;
  return n;
}

bool StartsWithNoCase(const std::string& text, const char* prefix);

struct BodyStream {
  std::istringstream in;
};

// The data pointer leads to the caller's shared_ptr, not to the stream itself, so that shared_ptr
// must outlive the transfer. At the end of the body gcount is 0, which tells libcurl that the
// upload is complete.
size_t ReadBody(char* buffer, size_t size, size_t count, void* data) {
  auto* stream = static_cast<std::shared_ptr<BodyStream>*>(data);
  if (!stream || !*stream) return CURL_READFUNC_ABORT;
  (*stream)->in.read(buffer, static_cast<std::streamsize>(size * count));
  return static_cast<size_t>((*stream)->in.gcount());
}

// The body goes to the file a megabyte at a time: libcurl hands it over in pieces of 16 KB, and
// a write of each cost the download a third of its speed.
constexpr size_t kFileWriteSize = 1 << 20;

// Gathers the pieces of a download and writes them in large blocks. Whoever uses it must call
// Flush at the end, or the last bytes stay in memory.
struct FileSink {
  winsim::filesystem::ofstream out;
  std::vector<char> pending;  // received, not yet written
  bool failed = false;
  std::string encoding;  // Content-Encoding of the response being received
  bool encoded = false;  // a body came encoded although none was asked for

  // Throws as the stream does when the file cannot take the bytes.
  void Write(const char* bytes, size_t n) {
    // Clearing a vector keeps its capacity, so the megabyte is reserved once for a download.
    if (pending.capacity() < kFileWriteSize) pending.reserve(kFileWriteSize);
    // What waits goes out before the new piece, which keeps the bytes in order. With 1,040,000
    // waiting and 16,384 arriving, the sum passes 1,048,576, so the first are written and the
    // 16,384 wait.
    if (pending.size() + n > kFileWriteSize) Flush();
    // A piece this large skips the buffer; nothing can be waiting here, because the step above has
    // just emptied it.
    if (n >= kFileWriteSize)
      out.write(bytes, static_cast<std::streamsize>(n));
    else
      pending.insert(pending.end(), bytes, bytes + n);
  }
  void Flush() {
    if (!pending.empty()) out.write(pending.data(), static_cast<std::streamsize>(pending.size()));
    pending.clear();
  }
};

// A package is written as the server holds it: no encoding is asked for, and a body that comes
// encoded anyway is refused rather than written or inflated beyond the length announced.
size_t NoteEncoding(char* buffer, size_t size, size_t count, void* data) {
  auto* sink = static_cast<FileSink*>(data);
  const std::string line(buffer, size * count);
  if (StartsWithNoCase(line, "http/")) sink->encoding.clear();  // the next response of a redirect chain
  if (StartsWithNoCase(line, "content-encoding:")) {
    // The prefix with its colon is 17 characters long. A rest of " GZIP\r\n" becomes "gzip", and
    // one of blanks alone becomes empty.
    std::string value = line.substr(17);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "identity" means that the body is not encoded, so it is stored like a missing header and
    // WriteFileChunk lets the body through.
    sink->encoding = value == "identity" ? std::string() : value;
  }
  return size * count;
}

size_t WriteFileChunk(char* buffer, size_t size, size_t count, void* data) {
  auto* sink = static_cast<FileSink*>(data);
  // Refused before a byte reaches the file. The mark lets DownloadToFile report a bad encoding in
  // place of the plain write error that the short count causes.
  if (!sink->encoding.empty()) {
    sink->encoded = true;
    return 0;
  }
  // An exception must not pass through libcurl's C code, so it is caught here and kept as a flag.
  try {
    sink->Write(buffer, size * count);
  } catch (const std::exception&) {
    // A short count makes libcurl stop the transfer with a write error.
    sink->failed = true;
    return 0;
  }
  return size * count;
}

// libcurl takes a plain function only; the hook behind the data pointer leads back to the client
// and to the current call's report.
int ProgressTrampoline(void* data, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
  auto* hook = static_cast<ClientImpl::ProgressHook*>(data);
  return hook->client->OnProgress(*hook, dlTotal, dlNow, ulTotal, ulNow);
}

// Only the text is lowered, so the prefix must be given in lower case.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

long ResponseCode(CURL* curl) {
  // Stays 0 when no response has come; after redirects it is the status of the last response.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string ContentTypeOf(CURL* curl) {
  char* type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  // The text belongs to the handle and is null when the server named no type, so a copy or an
  // empty string is returned.
  return type ? type : "";
}

// Whole file through the machine's file functions: attachments are small, and the path is the
// machine's, not the host's.
bool ReadWholeFile(const std::string& utf8Path, std::string& bytes) {
  winsim::filesystem::ifstream in(winsim::filesystem::path(utf8Path), std::ios::binary);
  // Only a file that cannot be opened counts as a failure; an empty one gives empty bytes and
  // true.
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  bytes = all.str();
  return true;
}

}  // namespace

ClientImpl::ClientImpl(std::shared_ptr<Settings> settings) : settings_(std::move(settings)) {
  // A program may ready the library on a thread of its own: the first client waits for that.
  GlobalInit();
  curl_ = curl_easy_init();
  // The destructor does not run after a throw from here, and nothing is held yet that it would
  // have to free.
  if (!curl_) throw connection_error(2, "Failed to init cURL", std::string());
  // An empty string offers all the encodings that this libcurl can undo, and it then unpacks
  // bodies by itself. DownloadToFile switches this off for its own transfer.
  curl_easy_setopt(curl_, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl_, CURLOPT_TRANSFER_ENCODING, 1L);
  curl_easy_setopt(curl_, CURLOPT_AUTOREFERER, 1L);
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl_, CURLOPT_COOKIELIST, "ALL");
  // Names the machine sends elsewhere are connected there; the URL's name stays the TLS peer.
  for (const auto& route : winsim::HostRoutes())
    routes_ = curl_slist_append(routes_, (route.name + "::" + route.address + ":" + std::to_string(route.port)).c_str());
  // The empty field between the two colons matches any port of the name: "name::address:8443"
  // sends them all to port 8443. libcurl keeps the pointer and does not copy the list.
  if (routes_) curl_easy_setopt(curl_, CURLOPT_CONNECT_TO, routes_);
}

ClientImpl::~ClientImpl() {
  // The handle goes first because it still refers to the list of routes.
  curl_easy_cleanup(curl_);
  curl_slist_free_all(routes_);
}

void ClientImpl::SetAuthMethod(AuthMethod kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A kind that the switch does not know leaves this value, which turns authentication off.
  unsigned long auth = CURLAUTH_NONE;
  switch (kind) {
    case AuthMethod::Basic: auth = CURLAUTH_BASIC; break;
    case AuthMethod::Digest: auth = CURLAUTH_DIGEST; break;
    case AuthMethod::Negotiate: auth = CURLAUTH_NEGOTIATE; break;
    case AuthMethod::Ntlm: auth = CURLAUTH_NTLM; break;
    case AuthMethod::Any: auth = CURLAUTH_ANY; break;
    default: break;
  }
  curl_easy_setopt(curl_, CURLOPT_HTTPAUTH, auth);
}

void ClientImpl::SetCredentials(const std::wstring& user, const std::wstring& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With either half empty the call does nothing, and credentials set earlier stay in force.
  if (user.empty() || password.empty()) return;
  curl_easy_setopt(curl_, CURLOPT_USERPWD, winsim::ToUtf8(user + L":" + password).c_str());
}

void ClientImpl::SetProxyCredentials(const std::wstring& user, const std::wstring& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (user.empty() || password.empty()) return;
  curl_easy_setopt(curl_, CURLOPT_PROXYUSERPWD, winsim::ToUtf8(user + L":" + password).c_str());
}

void ClientImpl::SetCookie(const std::string& cookie) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Null takes back a cookie set earlier, so that no such header is sent.
  curl_easy_setopt(curl_, CURLOPT_COOKIE, cookie.empty() ? nullptr : cookie.c_str());
}

void ClientImpl::ApplySslVerification() {
  // A client without settings verifies.
  const bool verify = !settings_ || settings_->VerifyPeer();
  // With file and folder unset, the roots come from the blob below.
  curl_easy_setopt(curl_, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
  if (verify) {
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate carries the name of the host.
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl_, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_AUTO_CLIENT_CERT));
    // The machine's store of trusted roots plays the part of the system certificate store.
    std::string roots = winsim::TrustedRootsPem();
    // The text is local to this block, so libcurl is told to take its own copy.
    curl_blob blob{roots.data(), roots.size(), CURL_BLOB_COPY};
    // Without roots, null removes a blob that an earlier operation left on the handle.
    curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, roots.empty() ? nullptr : &blob);
  } else {
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_CTX_FUNCTION, nullptr);
  }
}

void ClientImpl::ApplyUserAgent() {
  if (!settings_) return;
  std::string agent = settings_->GetUserAgent();
  // An empty agent leaves the handle as it was.
  if (!agent.empty()) curl_easy_setopt(curl_, CURLOPT_USERAGENT, agent.c_str());
}

void SetTransferLimits(const TransferLimits& limits) {
  std::lock_guard<std::mutex> lock(g_limitsMutex);
  // Reaches a client when its next operation starts; a transfer under way keeps the limits it
  // began with.
  g_limits = limits;
}

TransferLimits GetTransferLimits() {
  std::lock_guard<std::mutex> lock(g_limitsMutex);
  return g_limits;
}

// Runs before an operation sets limits of its own: Request then puts in its timeout and
// CheckConnection its shorter connect time, and in the reverse order these would be lost.
void ClientImpl::ApplyTransferLimits() {
  const TransferLimits limits = GetTransferLimits();
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
  // Under one byte a second for the whole span counts as stalled; a paused transfer is exempt.
  curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
  curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, limits.maxRedirects);
  // Zero means no limit on the whole duration, so a long download ends only when it stalls.
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 0L);
}

// Undoes what CheckConnection and GetContentInfo leave on the handle; otherwise the next transfer
// would stop after connecting or ask for headers only.
void ClientImpl::ResetTransferMode() {
  curl_easy_setopt(curl_, CURLOPT_CONNECT_ONLY, 0L);
  curl_easy_setopt(curl_, CURLOPT_NOBODY, 0L);
}

// Runs the transfer that the caller has set up and returns libcurl's code without throwing for it.
// With proxies it returns at the first one that works, else the last one's code. If the first of
// two wants a login and refuses the one it gets, and the second succeeds, the result is CURLE_OK.
CURLcode ClientImpl::Perform(const std::string& url) {
  if (url.empty()) throw connection_error(3, "URL is empty", std::string());
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  // Only web transfers: a link that names a file or another protocol is refused before it starts.
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may not take an https transfer to plain http or to another protocol.
  curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, StartsWithNoCase(url, "https://") ? "https" : "http,https");

  std::vector<Proxy> proxies;
  if (settings_) proxies = settings_->GetProxies(url);
  if (proxies.empty()) {
    // Direct means direct: no proxy from the host's environment either.
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    ShareConnections(curl_, true);
    return curl_easy_perform(curl_);
  }

  ShareConnections(curl_, false);
  CURLcode code = CURLE_OK;
  for (const auto& proxy : proxies) {
    ProxyCredentials credentials;
    if (settings_) credentials = settings_->GetProxyCredentials(proxy);
    // Credentials meant for one proxy are never offered to the next one.
    curl_easy_setopt(curl_, CURLOPT_PROXYUSERNAME, nullptr);
    curl_easy_setopt(curl_, CURLOPT_PROXYPASSWORD, nullptr);
    curl_easy_setopt(curl_, CURLOPT_PROXY, proxy.host.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
    // The first try offers no login; the credentials go out only after the proxy has asked for
    // them.
    curl_easy_setopt(curl_, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_NONE));
    code = curl_easy_perform(curl_);

    long connectCode = 0;
    curl_easy_getinfo(curl_, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    // Three signs lead to a second try: the connection broke while receiving, the tunnel for an
    // https URL was refused with 407, or a plain http transfer brought back the proxy's own 407
    // page.
    const bool authNeeded = (code == CURLE_RECV_ERROR) || (code != CURLE_OK && connectCode == 407) ||
                            (code == CURLE_OK && ResponseCode(curl_) == 407);
    if (authNeeded) {
      curl_easy_setopt(curl_, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_ANY));
      curl_easy_setopt(curl_, CURLOPT_PROXYUSERNAME, credentials.user.c_str());
      curl_easy_setopt(curl_, CURLOPT_PROXYPASSWORD, credentials.password.c_str());
      code = curl_easy_perform(curl_);
      if (code == CURLE_OK) {
        if (ResponseCode(curl_) != 407) return CURLE_OK;
        // To libcurl a 407 page is a success. This code replaces it, so that if no further proxy
        // is left the caller gets an error and not that page.
        code = CURLE_COULDNT_RESOLVE_PROXY;
        continue;
      }
    } else if (code == CURLE_OK) {
      return CURLE_OK;
    }
    // A stop by the caller ends the whole run; without this line the next proxy would start the
    // transfer again.
    if (code == CURLE_ABORTED_BY_CALLBACK) return code;
  }
  return code;
}

int ClientImpl::OnProgress(ProgressHook& hook, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                           curl_off_t ulNow) {
  // The exchange takes the request and clears it in one step, so it is applied once. Only the
  // newest counts: a pause followed by a resume before the next call acts as a resume.
  switch (pauseRequest_.exchange(kNone)) {
    case kPause: curl_easy_pause(curl_, CURLPAUSE_ALL); break;
    case kResume: curl_easy_pause(curl_, CURLPAUSE_CONT); break;
    default: break;
  }
  // Any value but 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK. Without a
  // report nothing stops it from here.
  if (hook.report && !hook.report(dlTotal, dlNow, ulTotal, ulNow)) return 1;
  return 0;
}

// The handle keeps the hook's address, so the hook must live until the transfer ends, and the
// caller then clears the pointer.
void ClientImpl::InstallProgress(ProgressHook& hook) {
  hook.client = this;
  // Always on: the hook is also how a pause from another thread reaches the transfer.
  curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &ProgressTrampoline);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &hook);
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
}

// Leaves only a note and does not touch the handle, which belongs to the thread that runs the
// transfer. The change takes effect at the next progress call.
void ClientImpl::Pause(bool pause) { pauseRequest_ = pause ? kPause : kResume; }

// Turns each list of fields into one part of a multipart body. The caller owns the result and must
// take it off the handle before freeing it.
curl_mime* ClientImpl::BuildForm(const Form& parts, const std::string& url) {
  curl_mime* mime = curl_mime_init(curl_);
  for (const auto& fields : parts) {
    curl_mimepart* part = curl_mime_addpart(mime);
    bool isFile = false, named = false, typed = false;
    std::string filePath;
    for (const auto& field : fields) {
      switch (field.type) {
        case FormFieldType::File: {
          std::string bytes;
          if (!ReadWholeFile(field.value, bytes)) {
            // Freeing the whole form also frees the parts added so far; the caller has no pointer
            // to it yet.
            curl_mime_free(mime);
            ThrowOnCurlError(CURLE_READ_ERROR, url);
          }
          // libcurl copies the bytes, so the local buffer may end with this case.
          curl_mime_data(part, bytes.data(), bytes.size());
          isFile = true;
          filePath = field.value;
          break;
        }
        case FormFieldType::FileName: curl_mime_filename(part, field.value.c_str()); named = true; break;
        case FormFieldType::Name: curl_mime_name(part, field.value.c_str()); break;
        case FormFieldType::Contents: curl_mime_data(part, field.value.data(), field.value.size()); break;
        case FormFieldType::ContentType: curl_mime_type(part, field.value.c_str()); typed = true; break;
        default: break;
      }
    }
    // Decided after all the fields are read, because a file name or type may follow the file
    // itself. A file without a name gets the last part of its path, never the folders above it.
    if (isFile && !named) {
      std::string base = winsim::filesystem::path(filePath).filename().string();
      curl_mime_filename(part, base.c_str());
    }
    if (isFile && !typed) curl_mime_type(part, "application/octet-stream");
  }
  return mime;
}

void ClientImpl::CheckConnection(const std::string& url) {
  ApplySslVerification();
  ApplyTransferLimits();
  // Replaces the connect limit that was set just above.
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 10L);
  // The transfer ends once the connection stands, and no request is sent. The option stays on the
  // handle, so the other operations set it back to 0.
  curl_easy_setopt(curl_, CURLOPT_CONNECT_ONLY, 1L);
  ThrowOnCurlError(Perform(url), url);
}

// Sends one request and returns the answer. The upload comes from the first source present: the
// request's body, then the read callback, then the form. An HTTP error status does not throw here
// but comes back in the result, unlike in DownloadToFile and UploadForm.
ResponseInfo ClientImpl::Request(const RequestInfo& request, ReadCallback read, void* readData, int64_t uploadSize,
                                 WriteCallback write, void* writeData, ProgressCallback progress,
                                 void* progressData) {
  std::lock_guard<std::mutex> lock(mutex_);
  ApplySslVerification();
  ApplyTransferLimits();
  ResetTransferMode();
  if (!request.method.empty()) curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, request.timeoutSeconds);

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  if (headers) curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);

  std::shared_ptr<BodyStream> body;
  curl_mime* form = nullptr;
  if (!request.body.empty()) {
    body = std::make_shared<BodyStream>();
    body->in.str(request.body);
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &ReadBody);
    curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // ReadBody expects the address of the shared_ptr, which lives until this method returns.
    curl_easy_setopt(curl_, CURLOPT_READDATA, &body);
  } else if (read) {
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, read);
    curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(uploadSize));
    curl_easy_setopt(curl_, CURLOPT_READDATA, readData);
  } else if (!request.form.empty()) {
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, nullptr);
    // -1 means an unknown size and clears the one that an earlier upload left.
    curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(curl_, CURLOPT_READDATA, nullptr);
    try {
      form = BuildForm(request.form, request.url);
    } catch (...) {
      // BuildForm has freed its own form by now, so only the headers are left to release.
      curl_slist_free_all(headers);
      curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
      throw;
    }
    curl_easy_setopt(curl_, CURLOPT_MIMEPOST, form);
  } else {
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 0L);
  }

  ResponseInfo result;
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, write ? write : &AppendBody);
  // Without a write callback the body gathers in the result, where AppendBody holds it to the size
  // limit.
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, write ? writeData : &result);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &ParseHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &result);

  ProgressHook hook;
  if (progress)
    hook.report = [progress, progressData](curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
      // The two conventions are opposite: this callback returns 0 to go on, while the hook's
      // report returns true.
      return progress(progressData, static_cast<double>(dlTotal), static_cast<double>(dlNow),
                      static_cast<double>(ulTotal), static_cast<double>(ulNow)) == 0;
    };
  InstallProgress(hook);
  ApplyUserAgent();

  CURLcode code = CURLE_OK;
  try {
    code = Perform(request.url);
  } catch (...) {
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (form) {
      curl_easy_setopt(curl_, CURLOPT_MIMEPOST, nullptr);
      curl_mime_free(form);
    }
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 1L);
    throw;
  }
  // Nothing the handle keeps may point at this call's locals.
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (form) {
    curl_easy_setopt(curl_, CURLOPT_MIMEPOST, nullptr);
    curl_mime_free(form);
  }
  curl_easy_setopt(curl_, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, nullptr);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, nullptr);
  // Comes after the clean-up because it may throw.
  ThrowOnCurlError(code, request.url);
  result.status = ResponseCode(curl_);
  return result;
}

// Asks for the headers only and reads size, type and final address from them. The status is
// returned unchecked, so the caller must look at it.
ContentInfo ClientImpl::GetContentInfo(const std::string& url, const ProgressFunction& keepGoing) {
  ApplySslVerification();
  ApplyTransferLimits();
  curl_easy_setopt(curl_, CURLOPT_CONNECT_ONLY, 0L);
  curl_easy_setopt(curl_, CURLOPT_HEADER, 0L);
  curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Discard);
  // A slow server must not hold a stop until it answers.
  ProgressHook hook;
  if (keepGoing) {
    hook.report = [&keepGoing](curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t) {
      return keepGoing(static_cast<double>(dlTotal), static_cast<double>(dlNow));
    };
    InstallProgress(hook);
  } else {
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 1L);
  }
  ApplyUserAgent();
  const int code = Perform(url);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 1L);
  ThrowOnCurlError(code, url);

  ContentInfo info;
  char* effective = nullptr;
  curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective && *effective) {
    info.effectiveUrl = effective;
    const size_t slash = info.effectiveUrl.find_last_of("/\\");
    info.fileName = slash == std::string::npos ? info.effectiveUrl : info.effectiveUrl.substr(slash + 1);
  }
  info.contentType = ContentTypeOf(curl_);
  // Stays -1 when the server announces no length.
  curl_off_t length = -1;
  curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // Keeps the low 32 bits only, while the full field holds the true value: 5,000,000,000 becomes
  // 705,032,704 here. An unknown length is -1 in both.
  info.contentLength = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(length)));
  info.fullContentLength = length < 0 ? -1 : static_cast<int64_t>(length);
  info.status = ResponseCode(curl_);
  return info;
}

// Streams the answer into a file, which is emptied first. Errors are thrown after the file is
// closed, so what had arrived by then may remain on disk.
DownloadResult ClientImpl::DownloadToFile(const std::string& url, const std::string& path,
                                          const ProgressFunction& progress) {
  FileSink sink;
  // Set before the open, so a path that cannot be opened throws before any transfer starts.
  sink.out.exceptions(std::ios::failbit | std::ios::badbit);
  sink.out.open(winsim::filesystem::path(path), std::ios::binary | std::ios::trunc);

  ApplySslVerification();
  ApplyTransferLimits();
  curl_easy_setopt(curl_, CURLOPT_CONNECT_ONLY, 0L);
  // Also undoes the headers-only mode that GetContentInfo leaves behind.
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  // Null sends no offer of encodings and stops libcurl from unpacking, so the file gets the bytes
  // as they come.
  curl_easy_setopt(curl_, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &NoteEncoding);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &sink);
  // Packages are large: fewer, bigger chunks keep the file writes and progress hooks cheap.
  curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &WriteFileChunk);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &sink);
  ProgressHook hook;
  if (progress)
    hook.report = [&progress](curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t) {
      return progress(static_cast<double>(dlTotal), static_cast<double>(dlNow));
    };
  InstallProgress(hook);
  ApplyUserAgent();

  // The other operations keep every encoding that libcurl supports.
  auto release = [this] {
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl_, CURLOPT_ACCEPT_ENCODING, "");
  };
  CURLcode code = CURLE_OK;
  try {
    code = Perform(url);
  } catch (...) {
    release();
    throw;
  }
  release();
  // Also runs after a broken or stopped transfer, so the bytes received until then reach the file.
  // After a failed write it is left out.
  if (!sink.failed) {
    try {
      sink.Flush();
    } catch (const std::exception&) {
      // The last bytes that the file could not take fail the download as any other write does.
      sink.failed = true;
      // An earlier error from the transfer is kept, as it came first.
      if (code == CURLE_OK) code = CURLE_WRITE_ERROR;
    }
  }
  if (sink.failed) {
    // With exceptions off, closing cannot throw over the transfer error that is reported below.
    sink.out.exceptions(std::ios::goodbit);
    sink.out.close();
  } else {
    sink.out.close();
  }
  // Takes the place of the write error that WriteFileChunk's refusal caused.
  if (sink.encoded) code = CURLE_BAD_CONTENT_ENCODING;
  ThrowOnCurlError(code, url);
  const long status = ResponseCode(curl_);
  // The body of such an answer is already in the file, so a caller must not take the file's
  // presence for success.
  if (status >= 400) throw server_error(status, StatusText(status), std::string());
  return DownloadResult{status, ContentTypeOf(curl_)};
}

bool ClientImpl::UploadForm(const std::string& url, const Form& parts, const ProgressFunction& progress) {
  ApplySslVerification();
  ApplyTransferLimits();
  ResetTransferMode();
  // Takes the server's reply, which is read but not returned; one beyond the size limit fails the
  // upload.
  std::string discarded;
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &AppendToString);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &discarded);
  ProgressHook hook;
  if (progress)
    hook.report = [&progress](curl_off_t, curl_off_t, curl_off_t ulTotal, curl_off_t ulNow) {
      // Passes on the upload counters, where the download passes the download ones.
      return progress(static_cast<double>(ulTotal), static_cast<double>(ulNow));
    };
  InstallProgress(hook);
  curl_mime* form = nullptr;
  if (!parts.empty()) {
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(curl_, CURLOPT_READDATA, nullptr);
    form = BuildForm(parts, url);
    curl_easy_setopt(curl_, CURLOPT_MIMEPOST, form);
  }
  ApplyUserAgent();
  auto release = [&] {
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, nullptr);
    if (form) {
      // The handle lets go of the form before it is freed, or a later transfer would read freed
      // memory.
      curl_easy_setopt(curl_, CURLOPT_MIMEPOST, nullptr);
      curl_mime_free(form);
    }
  };
  CURLcode code = CURLE_OK;
  try {
    code = Perform(url);
  } catch (...) {
    release();
    throw;
  }
  release();
  ThrowOnCurlError(code, url);
  const long status = ResponseCode(curl_);
  if (status >= 400) throw server_error(status, StatusText(status), std::string());
  return true;
}

// Null settings are allowed: such a client verifies, connects directly and sets no user agent.
std::shared_ptr<Client> CreateClient(const std::shared_ptr<Settings>& settings) {
  return std::make_shared<ClientImpl>(settings);
}

}  // namespace http
