// One call over `sorvanti --serve`'s bridge, the way the page makes it: POST /__invoke/<command>
// with the run's token and the arguments as JSON. Throws when the connection breaks.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <string>

namespace test_support {

struct ServeReply {
  unsigned status = 0;
  std::string text;  // the answer's body
};

inline ServeReply serve_call(unsigned short port, const std::string& token, const std::string& command,
                             const std::string& args_json) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req(http::verb::post, "/__invoke/" + command, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::authorization, "Bearer " + token);
  req.set(http::field::content_type, "application/json");
  req.body() = args_json;
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return ServeReply{res.result_int(), std::move(res.body())};
}

}  // namespace test_support
