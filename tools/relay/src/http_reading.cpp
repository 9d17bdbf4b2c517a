#include "http_reading.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

namespace relay {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

bool isParseError(const error_code& error) {
    return error.category() == http::make_error_code(http::error::bad_target).category() &&
           error != http::error::end_of_stream && error != http::error::partial_message;
}

} // namespace

ChunkHeaderCheck chunkExtensionCheck() {
    return [](std::uint64_t, std::string_view extensions, error_code& error) {
        if (extensions.size() > maxChunkExtensions)
            error = http::error::bad_chunk_extension;
    };
}

void limitParser(RequestParser& parser, std::size_t maxBody, ChunkHeaderCheck& check) {
    parser.header_limit(maxHead);
    parser.body_limit(maxBody);
    parser.on_chunk_header(check);
}

std::optional<Refusal> refusalOfHeadError(const error_code& error) {
    if (error == http::error::header_limit || error == http::error::buffer_overflow)
        return Refusal{431, "the request head is too large"};
    if (error == http::error::body_limit)
        return Refusal{413, "the body is too large"};
    if (isParseError(error))
        return Refusal{400, "malformed request"};
    return std::nullopt;
}

std::optional<Refusal> refusalOfBodyError(const error_code& error) {
    if (error == http::error::body_limit)
        return Refusal{413, "the body is too large"};
    if (error == http::error::buffer_overflow || error == http::error::bad_chunk_extension)
        return Refusal{400, "a chunk line or the trailer is too long or malformed"};
    if (isParseError(error))
        return Refusal{400, "malformed request"};
    return std::nullopt;
}

std::optional<Refusal> refusalOfHead(const RequestParser& parser) {
    if (parser.get().count(http::field::transfer_encoding) != 0 && !parser.chunked())
        return Refusal{400, "a Transfer-Encoding must end in chunked"};
    return std::nullopt;
}

} // namespace relay
