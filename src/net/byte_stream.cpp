/*
 * Two ByteStream implementations live here, plain TCP and TLS over TCP, along with the functions
 * that make them. MakePlainStream wraps a connected socket. StartTls runs a client handshake that
 * checks the certificate and the host name, and AcceptTls runs a server handshake with the
 * caller's context. Each stream method awaits one Asio operation through as_tuple, so failures
 * come back as error codes rather than exceptions.
 */
#include "net/byte_stream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/errors.hpp"
#include "platform/system_roots.hpp"

namespace burrow::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

class PlainStream final : public ByteStream {
 public:
  explicit PlainStream(tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<std::tuple<error_code, std::size_t>> ReadSome(asio::mutable_buffer buffer) override {
    co_return co_await socket_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<error_code> WriteAll(asio::const_buffer buffer) override {
    // async_write keeps writing until the whole buffer is sent or an error occurs, so the byte
    // count is dropped.
    auto [ec, n] = co_await asio::async_write(socket_, buffer, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  asio::awaitable<error_code> WriteGather(std::span<const asio::const_buffer> buffers) override {
    auto [ec, n] = co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  void Close() override {
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
};

class TlsStream final : public ByteStream {
 public:
  // context_ is declared before stream_, so it is initialised first and *context_ is valid when
  // the stream is built from it.
  TlsStream(std::shared_ptr<ssl::context> context, tcp::socket socket)
      : context_(std::move(context)), stream_(std::move(socket), *context_) {}

  ssl::stream<tcp::socket>& stream() { return stream_; }

  asio::awaitable<std::tuple<error_code, std::size_t>> ReadSome(asio::mutable_buffer buffer) override {
    co_return co_await stream_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<error_code> WriteAll(asio::const_buffer buffer) override {
    auto [ec, n] = co_await asio::async_write(stream_, buffer, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  asio::awaitable<error_code> WriteGather(std::span<const asio::const_buffer> buffers) override {
    auto [ec, n] = co_await asio::async_write(stream_, buffers, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  void Close() override {
    error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

 private:
  // The context outlives the stream that was made from it.
  std::shared_ptr<ssl::context> context_;
  ssl::stream<tcp::socket> stream_;
};

}  // namespace

std::unique_ptr<ByteStream> MakePlainStream(tcp::socket socket) {
  return std::make_unique<PlainStream>(std::move(socket));
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> StartTls(tcp::socket socket,
                                                                  std::string serverName) {
  // A context per dial: the roots are read afresh each time, which is cheap
  // next to a reconnect and lets SSL_CERT_FILE change between dials.
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) co_return ErrorFrom(ec, Step::tls);
  // Windows keeps its roots in a certificate store that OpenSSL does not read.
  platform::AddSystemRoots(context->native_handle());
  // verify_peer makes a failed chain or name check abort the handshake instead of being ignored.
  context->set_verify_mode(ssl::verify_peer);

  auto tls = std::make_unique<TlsStream>(std::shared_ptr<ssl::context>(std::move(context)),
                                         std::move(socket));
  // This handle lives as long as tls; it sets SNI below and gives the verify result after a failed
  // handshake.
  SSL* handle = tls->stream().native_handle();

  // SNI carries host names only (RFC 6066 section 3).
  error_code notAnAddress;
  asio::ip::make_address(serverName, notAnAddress);
  // SSL_set_tlsext_host_name returns 0 when it cannot set the name.
  if (notAnAddress && !SSL_set_tlsext_host_name(handle, serverName.c_str())) {
    co_return ErrorFrom(asio::error::invalid_argument, Step::tls,
                        "cannot set server name " + serverName);
  }

  // host_name_verification answers for the leaf certificate only; the flag
  // remembers that the chain was fine but the name was not, which OpenSSL's
  // own verify result does not record.
  auto nameMismatch = std::make_shared<bool>(false);
  // OpenSSL calls this once per certificate in the chain; for certificates other than the leaf,
  // host_name_verification passes preverified through unchanged.
  tls->stream().set_verify_callback(
      [check = ssl::host_name_verification(serverName), nameMismatch](
          bool preverified, ssl::verify_context& context) mutable {
        bool ok = check(preverified, context);
        // A mismatch is only a chain that OpenSSL accepted but the name check refused; a chain
        // failure leaves the flag false so that its own reason is reported.
        if (preverified && !ok) *nameMismatch = true;
        return ok;
      });

  auto [handshakeError] = co_await tls->stream().async_handshake(
      ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (handshakeError) {
    std::string reason;
    // When there is no mismatch and the result is X509_V_OK, reason stays empty and ErrorFrom
    // falls back to the code's own text.
    long verify = SSL_get_verify_result(handle);
    if (*nameMismatch) {
      reason = "certificate is not valid for " + serverName;
    } else if (verify != X509_V_OK) {
      reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    }
    co_return ErrorFrom(handshakeError, Step::tls, reason);
  }
  // Callers get only the ByteStream interface.
  co_return std::unique_ptr<ByteStream>(std::move(tls));
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> AcceptTls(
    tcp::socket socket, std::shared_ptr<ssl::context> context) {
  auto tls = std::make_unique<TlsStream>(std::move(context), std::move(socket));
  auto [ec] = co_await tls->stream().async_handshake(ssl::stream_base::server,
                                                     asio::as_tuple(asio::use_awaitable));
  // With no subject, the text is "tls: " followed by the code's message.
  if (ec) co_return ErrorFrom(ec, Step::tls);
  co_return std::unique_ptr<ByteStream>(std::move(tls));
}

}  // namespace burrow::net
