#pragma once

// How the service port reads a request, apart from its socket: the limits every parser gets, and what each
// way a request can fail to be read earns the client. Every byte a client sends counts against the head limit,
// the body limit or the few kilobytes a read may hold unparsed (a chunk line, a trailer), never against nothing.

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace relay {

inline constexpr std::size_t maxHead = 8 * 1024;
/// What is read but not yet parsed: a head, a chunk line or a trailer section. Bodies pass through it.
inline constexpr std::size_t maxUnparsed = 16 * 1024;
/// No device sends chunk extensions; a few bytes of them are allowed, a chunk line that never ends is not.
inline constexpr std::size_t maxChunkExtensions = 256;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using ChunkHeaderCheck = std::function<void(std::uint64_t, std::string_view, boost::system::error_code&)>;

/// Refuses chunk extensions longer than maxChunkExtensions.
ChunkHeaderCheck chunkExtensionCheck();

/// The head and body limits, and `check` for each chunk line; the parser holds `check` by reference.
void limitParser(RequestParser& parser, std::size_t maxBody, ChunkHeaderCheck& check);

/// An answer that refuses the request and ends the connection.
struct Refusal {
    unsigned status;
    const char* message;
};

/// For an error reading a head: the refusal, or nothing when the connection just ends (the client went).
std::optional<Refusal> refusalOfHeadError(const boost::system::error_code& error);
/// For an error reading a body.
std::optional<Refusal> refusalOfBodyError(const boost::system::error_code& error);
/// For a head read whole: a coding other than chunked last leaves the body's end unknown, and read as no body
/// its bytes would be taken for the next request.
std::optional<Refusal> refusalOfHead(const RequestParser& parser);

} // namespace relay
