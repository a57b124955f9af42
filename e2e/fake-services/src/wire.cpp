#include "wire.h"

#include <openssl/evp.h>

#include <cctype>

namespace fakesvc {

namespace {

class PlainTransport : public Transport {
 public:
  explicit PlainTransport(tcp::socket socket) : socket_(std::move(socket)) {}
  std::size_t Read(net::mutable_buffer buffer, error_code& ec) override { return socket_.read_some(buffer, ec); }
  std::size_t Write(net::const_buffer buffer, error_code& ec) override { return socket_.write_some(buffer, ec); }
  void Close() override {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  tcp::socket& Socket() override { return socket_; }

 private:
  tcp::socket socket_;
};

class TlsTransport : public Transport {
 public:
  TlsTransport(tcp::socket socket, net::ssl::context& context) : stream_(std::move(socket), context) {
    stream_.handshake(net::ssl::stream_base::server);
  }
  std::size_t Read(net::mutable_buffer buffer, error_code& ec) override { return stream_.read_some(buffer, ec); }
  std::size_t Write(net::const_buffer buffer, error_code& ec) override { return stream_.write_some(buffer, ec); }
  void Close() override {
    error_code ignored;
    stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.next_layer().close(ignored);
  }
  tcp::socket& Socket() override { return stream_.next_layer(); }

 private:
  net::ssl::stream<tcp::socket> stream_;
};

}  // namespace

std::unique_ptr<Transport> MakePlainTransport(tcp::socket socket) {
  return std::make_unique<PlainTransport>(std::move(socket));
}

std::unique_ptr<Transport> MakeTlsTransport(tcp::socket socket, net::ssl::context& context) {
  return std::make_unique<TlsTransport>(std::move(socket), context);
}

bool WriteAll(Transport& transport, std::string_view data) {
  while (!data.empty()) {
    error_code ec;
    std::size_t n = transport.Write(net::const_buffer(data.data(), data.size()), ec);
    if (ec || n == 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

bool ReadRequest(Transport& transport, beast::flat_buffer& buffer, Request& request) {
  StreamAdapter stream(transport);
  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(256ull * 1024 * 1024);
  error_code ec;
  http::read_header(stream, buffer, parser, ec);
  if (ec) return false;
  // Clients hold a large body back for a while unless told to go on.
  auto expect = parser.get().find(http::field::expect);
  if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue") && !parser.is_done() &&
      !WriteAll(transport, "HTTP/1.1 100 Continue\r\n\r\n"))
    return false;
  if (!parser.is_done()) http::read(stream, buffer, parser, ec);
  if (ec) return false;
  request = parser.release();
  return true;
}

std::string ReasonPhrase(int status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  if (text.empty() || text == "<unknown-status>") return "Status " + std::to_string(status);
  return std::string(text);
}

std::string ResponseHead(int status, const HeaderList& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}

std::string HeaderValue(const Request& request, std::string_view name) {
  auto it = request.find(beast::string_view(name.data(), name.size()));
  if (it == request.end()) return {};
  return std::string(it->value());
}

std::string Base64Encode(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::string Base64Decode(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  if (text.empty() || text.size() % 4 != 0) return {};
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.size() >= 1 && text[text.size() - 1] == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
      return false;
    out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return true;
}

}  // namespace fakesvc
