// The transport of the SOAP 1.1 services: one client per call, posting the envelope that a
// service proxy wrote and handing the answer back, with the statuses of the Windows client.
#pragma once

#include <winsim/base.h>
#include <winsim/winerror.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace WinCommon {

enum SoapClientError : int32_t {
  SOAPCLIENT_SUCCESS = 0,
  SOAPCLIENT_INITIALIZE_ERROR = 1,
  SOAPCLIENT_OUTOFMEMORY = 2,
  SOAPCLIENT_GENERATE_ERROR = 3,
  SOAPCLIENT_CONNECT_ERROR = 4,
  SOAPCLIENT_SEND_ERROR = 5,
  SOAPCLIENT_SERVER_ERROR = 6,
  SOAPCLIENT_SOAPFAULT = 7,
  SOAPCLIENT_PARSEFAULT_ERROR = 8,
  SOAPCLIENT_READ_ERROR = 9,
  SOAPCLIENT_PARSE_ERROR = 10,
};

struct SoapFault {
  std::wstring code;
  std::wstring string;
  std::wstring actor;
  std::wstring detail;
};

class WinINetSoapClient {
 public:
  explicit WinINetSoapClient(const std::wstring& url);
  virtual ~WinINetSoapClient();
  WinINetSoapClient(const WinINetSoapClient&) = delete;
  WinINetSoapClient& operator=(const WinINetSoapClient&) = delete;

  // The XML reader of the answers; S_OK when it can be used.
  virtual HRESULT CreateXmlReader();

  HRESULT Connect();
  // actionLine: "SOAPAction: \"<namespace><operation>\"\r\n".
  HRESULT SendRequest(const std::wstring& actionLine);
  long QueryStatusCode() const { return status_; }
  void ResetClient();
  void CloseHandles();

  // Settings; the services of this program keep the defaults.
  void SetProxy(const std::wstring& proxyList, const std::wstring& user, const std::wstring& password);
  void SetTimeout(DWORD milliseconds) { timeout_ = milliseconds; }

  SoapClientError GetClientError() const { return error_; }
  void SetClientError(SoapClientError error) { error_ = error; }
  const SoapFault& GetFault() const { return fault_; }

  // What a proxy writes and reads.
  std::string& RequestBody() { return body_; }
  const std::string& AnswerText() const { return answer_; }

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& Target() const { return target_; }

 private:
  bool ParseFault();

  std::string scheme_ = "http";
  std::string host_;
  int port_ = 80;
  std::string target_ = "/";
  std::string body_;
  std::string answer_;
  std::wstring proxyList_;
  std::wstring proxyUser_;
  std::wstring proxyPassword_;
  DWORD timeout_ = 0;
  void* connection_ = nullptr;  // the transfer handle, kept from Connect to CloseHandles
  long status_ = 0;
  SoapClientError error_ = SOAPCLIENT_SUCCESS;
  SoapFault fault_;
};

// The envelope of a document/literal call, written without line breaks or declaration.
class SoapEnvelope {
 public:
  SoapEnvelope(const std::string& operation, const std::string& serviceNamespace);
  SoapEnvelope& Text(const std::string& name, const std::optional<std::wstring>& value);
  SoapEnvelope& Nil(const std::string& name);
  SoapEnvelope& Int(const std::string& name, int32_t value);
  SoapEnvelope& Bool(const std::string& name, bool value);
  SoapEnvelope& Binary(const std::string& name, const std::optional<std::vector<unsigned char>>& value);
  SoapEnvelope& BeginStruct(const std::string& name);
  SoapEnvelope& EndStruct(const std::string& name);
  std::string Finish();

  static std::string Escape(const std::string& utf8);
  static std::string ActionLine(const std::string& serviceNamespace, const std::string& operation);

 private:
  std::string operation_;
  std::string text_;
};

// The text children of <operation>Response/<operation>Result in an answer; nullopt when the answer
// is no such envelope.
struct SoapResult {
  std::string text;                        // the result element's text
  std::vector<std::pair<std::string, std::string>> members;  // its child elements, name to text
};
std::optional<SoapResult> ParseSoapAnswer(const std::string& answer, const std::string& operation,
                                          const std::string& serviceNamespace);

}  // namespace WinCommon
