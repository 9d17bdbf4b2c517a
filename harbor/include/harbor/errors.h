#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace harbor {

/// Why a direct request was refused.
enum class RequestError {
    invalid,      ///< not an acceptable request: framing, headers, body length, or a dictation that fails isValid
    tooLarge,     ///< a size limit is exceeded
    unauthorized, ///< no usable key: none held, or not 32 bytes long
};

/// The cipher's own errors when opening an envelope.
enum class CipherError {
    envelopeSize,          ///< shorter than nonce + tag (28 bytes)
    authenticationFailure, ///< the tag does not verify: wrong key, wrong direction, or changed bytes
};

/// A record could not be written as JSON, or a text could not be read as the requested record.
/// `detail` names the problem (a missing key, a wrong type, a syntax error and its offset); it never
/// quotes the text that was being read or written.
struct JSONError {
    enum class Operation { writing, reading };
    Operation operation = Operation::reading;
    std::string detail;

    bool operator==(const JSONError&) const = default;
};

/// Every error of sealing, opening and parsing a direct request.
using CodecError = std::variant<RequestError, CipherError, JSONError>;

/// A file could not be read or written.
struct FileError {
    enum class Code {
        fileSystem,            ///< a system call failed; `posixError` says why
        fileWriteUnknown,      ///< forcing a written file to stable storage failed: it may not survive a crash
        fileReadCorruptFile,   ///< the file is larger than anything this program writes
        fileReadNoPermission,  ///< a secret could not be read (the store refused, or it is open to others)
        fileWriteNoPermission, ///< a secret could not be written or deleted
        notRegularFile,        ///< a FIFO, socket or device is where a file should be
    };
    Code code = Code::fileSystem;
    int posixError = 0;    ///< errno of the failed call, 0 when there is none
    std::string operation; ///< the step that failed ("rename", "fsync", ...), for people; may be empty
    /// True when a write failed before it replaced the file: the file is exactly as it was, so nothing the write
    /// was to record reached it. False when the file may already hold the new contents (it was replaced, but
    /// could not be forced to stable storage), and for every error that is not about writing a file.
    bool fileUnchanged = false;

    bool operator==(const FileError&) const = default;
};

/// Every error of the stores that keep state in files: the codec's errors and the file system's.
using StorageError = std::variant<RequestError, CipherError, JSONError, FileError>;

std::string_view toString(RequestError error);
std::string_view toString(CipherError error);
std::string_view toString(FileError::Code code);

StorageError toStorageError(const CodecError& error);

/// The stable short name of an error: "invalid", "tooLarge", "unauthorized", "envelopeSize",
/// "authenticationFailure" or "json". Tools print it; scripts match on it.
std::string_view errorName(const CodecError& error);

/// A one-line English description for people, without any of the data involved.
std::string describe(const CodecError& error);
std::string describe(const FileError& error);
std::string describe(const StorageError& error);

} // namespace harbor
