#include "harbor/errors.h"

namespace harbor {

std::string_view toString(RequestError error) {
    switch (error) {
    case RequestError::invalid:
        return "invalid";
    case RequestError::tooLarge:
        return "tooLarge";
    case RequestError::unauthorized:
        return "unauthorized";
    }
    return "invalid";
}

std::string_view toString(CipherError error) {
    switch (error) {
    case CipherError::envelopeSize:
        return "envelopeSize";
    case CipherError::authenticationFailure:
        return "authenticationFailure";
    }
    return "authenticationFailure";
}

std::string_view errorName(const CodecError& error) {
    if (auto request = std::get_if<RequestError>(&error))
        return toString(*request);
    if (auto cipher = std::get_if<CipherError>(&error))
        return toString(*cipher);
    return "json";
}

std::string describe(const CodecError& error) {
    if (auto request = std::get_if<RequestError>(&error)) {
        switch (*request) {
        case RequestError::invalid:
            return "the request is not acceptable";
        case RequestError::tooLarge:
            return "the request is too large";
        case RequestError::unauthorized:
            return "no usable key (a pairing key is 32 bytes)";
        }
    }
    if (auto cipher = std::get_if<CipherError>(&error)) {
        switch (*cipher) {
        case CipherError::envelopeSize:
            return "the envelope is shorter than 28 bytes";
        case CipherError::authenticationFailure:
            return "the envelope does not authenticate (wrong key, wrong direction, or changed bytes)";
        }
    }
    const auto& json = std::get<JSONError>(error);
    return std::string(json.operation == JSONError::Operation::writing ? "cannot write JSON: " : "cannot read JSON: ") +
           json.detail;
}

} // namespace harbor
