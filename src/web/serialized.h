// The bytes of a message as Beast's serializer writes them, for the server
// and the client, which send them with calls of their own. Internal to the
// web library.
#ifndef WEB_SERIALIZED_H_
#define WEB_SERIALIZED_H_

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>
// clang-format off
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
// clang-format on

#include <cstddef>
#include <string>

namespace web {

// What `serializer` (a Beast request or response serializer) writes: the
// whole message, or with `head_only` (the serializer split) its head alone.
template <class Serializer>
std::string Serialized_Bytes(Serializer& serializer, bool head_only) {
  std::string bytes;
  // Room for a usual head at once.
  bytes.reserve(512);
  boost::beast::error_code error;
  auto done = [&] {
    return head_only ? serializer.is_header_done() : serializer.is_done();
  };
  while (!done() && !error) {
    serializer.next(error, [&](boost::beast::error_code&, const auto& buffers) {
      std::size_t size = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer piece = *it;
        bytes.append(static_cast<const char*>(piece.data()), piece.size());
        size += piece.size();
      }
      serializer.consume(size);
    });
  }
  return bytes;
}

}  // namespace web

#endif  // WEB_SERIALIZED_H_
