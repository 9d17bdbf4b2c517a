/*
 * Turns the library's error values into short identifiers and readable sentences, and widens codec
 * errors into storage errors. toString gives a fixed name for each enum case. errorName and
 * describe dispatch over the CodecError variant of RequestError, CipherError and JSONError. The
 * StorageError describe sends FileError to its own text and passes every other alternative back
 * through the codec describe, so each sentence is written once.
 */
#include "harbor/errors.h"

#include <cstring>

namespace harbor {

// The return after the switch covers values outside the named enumerators, such as an integer cast
// to the enum. It also keeps the function from running off its end.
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

// Tries the two enum alternatives in turn; anything else in the variant is reported under the
// single name "json".
std::string_view errorName(const CodecError& error) {
    if (auto request = std::get_if<RequestError>(&error))
        return toString(*request);
    if (auto cipher = std::get_if<CipherError>(&error))
        return toString(*cipher);
    return "json";
}

// Gives one fixed sentence per enum case. JSON errors get a prefix for their direction, followed
// by their detail text.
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
    // The operation picks "cannot write JSON: " or "cannot read JSON: ", and the detail follows.
    // For example, reading with detail "expected an array" gives "cannot read JSON: expected an
    // array".
    return std::string(json.operation == JSONError::Operation::writing ? "cannot write JSON: " : "cannot read JSON: ") +
           json.detail;
}

std::string_view toString(FileError::Code code) {
    switch (code) {
    case FileError::Code::fileSystem:
        return "fileSystem";
    case FileError::Code::fileWriteUnknown:
        return "fileWriteUnknown";
    case FileError::Code::fileReadCorruptFile:
        return "fileReadCorruptFile";
    case FileError::Code::fileReadNoPermission:
        return "fileReadNoPermission";
    case FileError::Code::fileWriteNoPermission:
        return "fileWriteNoPermission";
    case FileError::Code::notRegularFile:
        return "notRegularFile";
    }
    return "fileSystem";
}

// The lambda's return type converts each CodecError alternative into StorageError, so this
// compiles only while StorageError can be built from every one of them.
StorageError toStorageError(const CodecError& error) {
    return std::visit([](const auto& value) -> StorageError { return value; }, error);
}

// Builds the text in three parts: a fixed phrase for the code, then " in " and the operation when
// one is set, then ": " and the strerror text when posixError is non-zero. For example, fileSystem
// with operation "write" and EIO gives "file system error in write: " followed by the system's
// text for EIO.
std::string describe(const FileError& error) {
    std::string text;
    switch (error.code) {
    case FileError::Code::fileSystem:
        text = "file system error";
        break;
    case FileError::Code::fileWriteUnknown:
        text = "the file could not be forced to stable storage";
        break;
    case FileError::Code::fileReadCorruptFile:
        text = "the file is corrupt (too large)";
        break;
    case FileError::Code::fileReadNoPermission:
        text = "the secret could not be read";
        break;
    case FileError::Code::fileWriteNoPermission:
        text = "the secret could not be written";
        break;
    case FileError::Code::notRegularFile:
        text = "not a regular file (a FIFO, socket or device)";
        break;
    }
    if (!error.operation.empty())
        text += " in " + error.operation;
    if (error.posixError != 0)
        text += std::string(": ") + std::strerror(error.posixError);
    return text;
}

// FileError is handled before the visit. The visit's FileError branch exists only so the generic
// lambda compiles for every alternative.
std::string describe(const StorageError& error) {
    if (auto file = std::get_if<FileError>(&error))
        return describe(*file);
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, FileError>)
                return {};
            else
                return describe(CodecError(value));
        },
        error);
}

} // namespace harbor
