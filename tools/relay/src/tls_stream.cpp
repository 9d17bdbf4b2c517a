/*
 * Builds the server TLS context from a certificate chain file and a key file, and wraps one
 * accepted TCP socket in an OpenSSL connection that reads and writes the socket's descriptor
 * itself. tryHandshake, tryRead and tryWrite each make one non-blocking attempt; judge turns the
 * result into bytes moved, a wish to wait for reading or writing, or an error_code. Each attempt
 * clears the OpenSSL error queue and errno first, so judge sees only that attempt's failure.
 * teardown lets a Beast websocket close the stream.
 */
#include "tls_stream.h"

#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>

#include <cerrno>
#include <new>
#include <stdexcept>

namespace relay {

namespace {

// Takes the oldest queued error and empties the rest, so no stale reason is reported by a later
// failure.
std::string openSSLReason() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown reason";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

} // namespace

std::shared_ptr<TLSContext> TLSContext::load(const std::string& certificateFile, const std::string& keyFile) {
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context)
        throw std::runtime_error("cannot make a TLS context: " + openSSLReason());
    // Owning the context from here on lets each throw below free it through the destructor.
    std::shared_ptr<TLSContext> made(new TLSContext(context));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // No renegotiation and no unexpected-EOF errors: a peer that just goes away reads as an ordinary end.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET |
                                     SSL_OP_CIPHER_SERVER_PREFERENCE);
    // The devices make one exchange per connection and never resume: a session cache or tickets would only
    // hold memory.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_mode(context,
                     SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Whole records and what follows them in one read, instead of a read for each record's header.
    SSL_CTX_set_read_ahead(context, 1);
    // The file holds the server certificate first, then any intermediates sent along with it.
    if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1)
        throw std::runtime_error("cannot read the certificate " + certificateFile + ": " + openSSLReason());
    // OpenSSL would ask for an encrypted key's passphrase on the terminal, blocking the relay's only thread (at
    // a reload too): the callback refuses instead, and notes that a passphrase was wanted.
    bool passphraseWanted = false;
    // The userdata points to a local, so the callback and the pointer are removed again before the
    // function returns.
    SSL_CTX_set_default_passwd_cb_userdata(context, &passphraseWanted);
    SSL_CTX_set_default_passwd_cb(context, [](char*, int, int, void* wanted) -> int {
        *static_cast<bool*>(wanted) = true;
        // Returning -1 gives OpenSSL no passphrase, so the key load fails instead of waiting on
        // the terminal.
        return -1;
    });
    int used = SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_default_passwd_cb(context, nullptr);
    SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
    if (used != 1 && passphraseWanted) {
        // The queued decryption error is dropped, as the message below explains the failure
        // better.
        ERR_clear_error();
        throw std::runtime_error("the key " + keyFile +
                                 " is encrypted; the relay needs it without a passphrase "
                                 "(openssl pkey -in ENCRYPTED.pem -out " + keyFile + ", readable by the relay only)");
    }
    if (used != 1)
        throw std::runtime_error("cannot read the key " + keyFile + ": " + openSSLReason());
    // Fails when the key is not the private half of the certificate's public key.
    if (SSL_CTX_check_private_key(context) != 1)
        throw std::runtime_error("the key " + keyFile + " does not belong to the certificate " + certificateFile);
    return made;
}

TLSContext::~TLSContext() {
    SSL_CTX_free(context_);
}

TLSStream::TLSStream(tcp::socket socket, const TLSContext& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native())) {
    if (!ssl_)
        throw std::bad_alloc();
    boost::system::error_code ignored;
    // The SSL object reads the descriptor directly, so the socket must not block: an attempt that
    // cannot go on returns WANT_READ or WANT_WRITE instead of stopping the only thread.
    socket_.native_non_blocking(true, ignored);
    socket_.set_option(tcp::no_delay(true), ignored);
    SSL_set_fd(ssl_, socket_.native_handle());
    // The connection acts as the server side of the handshake.
    SSL_set_accept_state(ssl_);
}

TLSStream::TLSStream(TLSStream&& other) noexcept : socket_(std::move(other.socket_)), ssl_(other.ssl_) {
    // Only one object may free the SSL connection.
    other.ssl_ = nullptr;
}

TLSStream::~TLSStream() {
    if (ssl_)
        SSL_free(ssl_);
}

void TLSStream::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void TLSStream::closeNotify() {
    // A close_notify is sent only after a completed handshake; the one SSL_shutdown call does not
    // wait for the peer's answer, and errors are cleared on both sides so none outlive it.
    if (ssl_ && socket_.is_open() && SSL_is_init_finished(ssl_)) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
}

void TLSStream::shutdown() {
    // The close_notify has to be written before the socket is shut down and closed.
    closeNotify();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    close();
}

TLSStream::Attempt TLSStream::judge(int result, std::size_t bytes) {
    Attempt attempt;
    if (result == 1) {
        attempt.bytes = bytes;
        return attempt;
    }
    // errno is saved before further library calls can change it.
    int savedErrno = errno;
    switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
        attempt.want = Attempt::Want::read;
        break;
    case SSL_ERROR_WANT_WRITE:
        attempt.want = Attempt::Want::write;
        break;
    // The peer sent its close_notify, an orderly end.
    case SSL_ERROR_ZERO_RETURN:
        attempt.error = net::error::eof;
        break;
    case SSL_ERROR_SYSCALL:
        // No queued error and no errno means the peer closed the TCP connection without a
        // close_notify, read as an ordinary end.
        if (ERR_peek_error() == 0 && savedErrno == 0)
            attempt.error = net::error::eof;
        else if (savedErrno != 0)
            attempt.error = boost::system::error_code(savedErrno, boost::system::system_category());
        else
            attempt.error =
                boost::system::error_code(static_cast<int>(ERR_get_error()), net::error::get_ssl_category());
        break;
    default:
        attempt.error = boost::system::error_code(static_cast<int>(ERR_get_error()), net::error::get_ssl_category());
        // An empty queue gives code 0, which would read as success, so connection_reset is
        // reported.
        if (!attempt.error)
            attempt.error = net::error::connection_reset;
        break;
    }
    ERR_clear_error();
    return attempt;
}

TLSStream::Attempt TLSStream::tryHandshake() {
    ERR_clear_error();
    errno = 0;
    int result = SSL_do_handshake(ssl_);
    // Results are mapped onto 1, 0 or -1, with no bytes, since a handshake moves no application
    // data.
    return judge(result == 1 ? 1 : (result == 0 ? 0 : -1), 0);
}

TLSStream::Attempt TLSStream::tryRead(void* data, std::size_t size) {
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    int result = SSL_read_ex(ssl_, data, size, &got);
    return judge(result, got);
}

TLSStream::Attempt TLSStream::tryWrite(const void* data, std::size_t size) {
    ERR_clear_error();
    errno = 0;
    std::size_t written = 0;
    int result = SSL_write_ex(ssl_, data, size, &written);
    return judge(result, written);
}

void teardown(boost::beast::role_type, TLSStream& stream, boost::system::error_code& error) {
    // Beast calls this when a websocket on this stream closes; the error is cleared so that a
    // failed close still counts as done.
    stream.shutdown();
    error = {};
}

} // namespace relay
