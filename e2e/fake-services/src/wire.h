// Connections of the fake services: one blocking transport per connection (plain or TLS),
// adapted so that Beast can read requests from it, and the raw writes that answers use.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakesvc {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Request = http::request<http::string_body>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::size_t Read(net::mutable_buffer buffer, error_code& ec) = 0;
  virtual std::size_t Write(net::const_buffer buffer, error_code& ec) = 0;
  // Ends the connection at once, without a TLS close_notify: that is what a cut body needs.
  virtual void Close() = 0;
  virtual tcp::socket& Socket() = 0;
};

std::unique_ptr<Transport> MakePlainTransport(tcp::socket socket);
// Runs the server handshake; throws on failure.
std::unique_ptr<Transport> MakeTlsTransport(tcp::socket socket, net::ssl::context& context);

// Beast's SyncReadStream/SyncWriteStream over a Transport.
class StreamAdapter {
 public:
  explicit StreamAdapter(Transport& transport) : transport_(transport) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b(*it);
      if (b.size() > 0) return transport_.Read(b, ec);
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::const_buffer b(*it);
      if (b.size() > 0) return transport_.Write(b, ec);
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Transport& transport_;
};

bool WriteAll(Transport& transport, std::string_view data);

// Reads one request into `request`; false at the end of the connection or on a bad request.
bool ReadRequest(Transport& transport, beast::flat_buffer& buffer, Request& request);

std::string ReasonPhrase(int status);
std::string ResponseHead(int status, const HeaderList& headers);
std::string HeaderValue(const Request& request, std::string_view name);

std::string Base64Encode(std::string_view data);
// Empty on malformed input.
std::string Base64Decode(std::string_view text);

// Percent-decodes a path; false when it holds a bad escape.
bool PercentDecode(std::string_view in, std::string& out);

}  // namespace fakesvc
