// A small blocking HTTP/1.1 client over one loopback connection, for tests: sends raw or built
// requests and reads responses whole or chunk by chunk.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http/request.h"

namespace base::http::testing {

struct TestResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

class TestClient {
 public:
  // Connects to 127.0.0.1:port; every read gives up after `timeout`.
  explicit TestClient(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends bytes as they are.
  Error SendRaw(const std::string& bytes);
  // Sends a request with Host, Content-Length and the given extra header lines ("K: v\r\n").
  Error Send(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& extra_headers = "");
  // Reads one whole response.
  Result<TestResponse> Read();
  Result<TestResponse> Do(const std::string& method, const std::string& target,
                          const std::string& body = "", const std::string& extra_headers = "");

  // Streaming: reads the header, then one body chunk at a time (nullopt at the end).
  Result<TestResponse> ReadHeader();
  Result<std::optional<std::string>> ReadChunk();

  // Whether the server closed the connection (reads end of stream within the timeout).
  bool ServerClosed();
  void Close();

 private:
  Error fill();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::chrono::milliseconds timeout_;
  boost::beast::flat_buffer buffer_;
  // Chunked bodies are collected here (the parser's callback must be set before it reads).
  std::string chunks_;
  std::function<std::size_t(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)>
      on_chunk_ = [this](std::uint64_t, boost::beast::string_view data, boost::beast::error_code&) {
        chunks_.append(data.data(), data.size());
        return data.size();
      };
  std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;
};

}  // namespace base::http::testing
