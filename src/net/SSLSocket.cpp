#include "net/SSLSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <poll.h>

#include <cerrno>
#include <climits>

#include "base/Clock.h"
#include "base/Exception.h"
#include "log/Log.h"

namespace {

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

Mutex contextLock;  // guards context: two first connections must not both create it
std::unique_ptr<SSL_CTX, ContextFree> context;

constexpr int kGeneratedKeyBits = 2048;
constexpr long kGeneratedValidDays = 3650;

String fingerprintOf(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    String text;
    if (!X509_digest(certificate, EVP_sha256(), digest, &length)) return text;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < length; i++) {
        if (i > 0) text.append(':');
        text.append(hex[digest[i] >> 4]).append(hex[digest[i] & 15]);
    }
    return text;
}

// A self-signed certificate for a key made now; nothing of it is stored.
void installGeneratedPair(SSL_CTX* ctx) {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_RSA_gen(kGeneratedKeyBits));
    std::unique_ptr<X509, CertificateFree> certificate(X509_new());
    if (!key || !certificate) throw Exception("SSLSocket: cannot generate a certificate");
    bool ok = X509_set_version(certificate.get(), 2) == 1;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    ok = ok && serial && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
         BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get()));
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) &&
         X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kGeneratedValidDays * 86400);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"ORVserver", -1,
                                    -1, 0) &&
         X509_set_issuer_name(certificate.get(), name) &&
         X509_set_pubkey(certificate.get(), key.get()) &&
         X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
    ok = ok && SSL_CTX_use_certificate(ctx, certificate.get()) == 1 &&
         SSL_CTX_use_PrivateKey(ctx, key.get()) == 1;
    if (!ok) throw Exception("SSLSocket: cannot generate a certificate");
    serverLog.log(1,
                  TMP.append("SSLSocket: generated a self-signed certificate, SHA-256 fingerprint ")
                      .append(fingerprintOf(certificate.get())));
}

SSL_CTX* sharedContext(const String& certificatePath) {
    Guard guard(contextLock);
    if (context) return context.get();
    std::unique_ptr<SSL_CTX, ContextFree> created(SSL_CTX_new(TLS_server_method()));
    if (!created) throw Exception("SSL_CTX_new failed");
    // SSL 3, TLS 1.0 and 1.1 are broken; only TLS 1.2 and later are offered.
    SSL_CTX_set_min_proto_version(created.get(), TLS1_2_VERSION);
    SSL_CTX_set_mode(created.get(), SSL_MODE_AUTO_RETRY);
    // A peer that drops the connection without a close notification ends the input
    // like one that sends it.
    SSL_CTX_set_options(created.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (!certificatePath.isEmpty()) {
        SSL_CTX_use_certificate_chain_file(created.get(), certificatePath.cString());
        SSL_CTX_use_PrivateKey_file(created.get(), certificatePath.cString(), SSL_FILETYPE_PEM);
        ERR_clear_error();
    } else {
        installGeneratedPair(created.get());
    }
    context = std::move(created);
    return context.get();
}

// Non-blocking, so that a reader waiting for the peer never holds the SSL lock.
void setNonBlocking(int descriptor) {
    int flags = fcntl(descriptor, F_GETFL);
    if (flags >= 0) fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
}

bool isNumericAddress(const char* host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// Waits until the descriptor is ready, or until the deadline when one is set;
// false when the deadline passed first.
bool waitForPeer(int descriptor, short events,
                 const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    struct pollfd wait = {descriptor, events, 0};
    for (;;) {
        int timeout = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                            *deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) return false;
            timeout = left > INT_MAX ? INT_MAX : (int)left;
        }
        int ready = ::poll(&wait, 1, timeout);
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    }
}

}  // namespace

SSLInputStream::SSLInputStream(int descriptor, SSLSocket& connection)
    : InputStream(descriptor, kCapacity), connection_(connection) {}

int SSLInputStream::fill() {
    if (readPosition_ == fillCount_) readPosition_ = fillCount_ = 0;
    int error = 0;
    int n = connection_.readSome(buffer_.get() + fillCount_, capacity_ - fillCount_, error);
    if (n > 0) {
        fillCount_ += n;
        return n;
    }
    if (n == 0) throw Exception(TMP.append("SSL connection error ").append(error));
    if (error == SSL_ERROR_SYSCALL) return n;
    throw Exception(TMP.append("SSL_read error ").append(error));
}

SSLSocket::SSLSocket(Socket& accepted, const String& certificatePath) {
    descriptor_ = accepted.releaseDescriptor();
    SSL_CTX* ctx = sharedContext(certificatePath);
    ssl_.reset(SSL_new(ctx));
    if (!ssl_) throw Exception("SSL_new failed");
    if (SSL_set_fd(ssl_.get(), descriptor_) != 1) throw Exception("SSL_set_fd failed");
    setNonBlocking(descriptor_);
    int error = 0;
    // A peer that announced TLS and never completes the handshake is dropped
    // like a request whose head never arrives.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(Clock::scaledMillis(kHandshakeMillis));
    int result = call([](SSL* ssl) { return SSL_accept(ssl); }, error, deadline);
    if (result != 1) {
        throw Exception(TMP.append("SSL_accept failed (")
                            .append(result)
                            .append(", ")
                            .append(error)
                            .append(")"));
    }
    established_ = true;
    input_ = std::make_unique<SSLInputStream>(descriptor_, *this);
}

SSLSocket::SSLSocket(Socket& connected, const ClientSettings& settings) {
    descriptor_ = connected.releaseDescriptor();
    clientContext_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* ctx = clientContext_.get();
    if (!ctx) throw Exception("SSL_CTX_new failed");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (settings.verify) {
        bool loaded = settings.caFile.isEmpty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                                                : SSL_CTX_load_verify_locations(
                                                      ctx, settings.caFile.cString(), nullptr) == 1;
        if (!loaded)
            throw Exception(
                TMP.append("SSL_connect failed: no certificates in ").append(settings.caFile));
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    ssl_.reset(SSL_new(ctx));
    if (!ssl_) throw Exception("SSL_new failed");
    const char* host = settings.hostName.cString();
    bool numeric = isNumericAddress(host);
    if (settings.verify && !settings.hostName.isEmpty()) {
        X509_VERIFY_PARAM* check = SSL_get0_param(ssl_.get());
        int set = numeric ? X509_VERIFY_PARAM_set1_ip_asc(check, host)
                          : X509_VERIFY_PARAM_set1_host(check, host, 0);
        if (set != 1)
            throw Exception(TMP.append("SSL_connect failed: invalid host name ").append(host));
    }
    if (!numeric && !settings.hostName.isEmpty()) SSL_set_tlsext_host_name(ssl_.get(), host);
    if (SSL_set_fd(ssl_.get(), descriptor_) != 1) throw Exception("SSL_set_fd failed");
    setNonBlocking(descriptor_);
    int error = 0;
    int result = call([](SSL* ssl) { return SSL_connect(ssl); }, error);
    if (result != 1) {
        long verdict = SSL_get_verify_result(ssl_.get());
        unsigned long code = ERR_peek_error();
        String reason;
        if (verdict != X509_V_OK)
            reason = TMP.append("the server's certificate is not trusted (")
                         .append(X509_verify_cert_error_string(verdict))
                         .append(")");
        else if (code != 0 && ERR_reason_error_string(code))
            reason = ERR_reason_error_string(code);
        else
            reason = TMP.append("handshake failed (")
                         .append(result)
                         .append(", ")
                         .append(error)
                         .append(")");
        throw Exception(TMP.append("SSL_connect failed: ").append(reason));
    }
    established_ = true;
    input_ = std::make_unique<SSLInputStream>(descriptor_, *this);
}

String SSLSocket::peerFingerprint() const {
    std::unique_ptr<X509, CertificateFree> certificate(SSL_get1_peer_certificate(ssl_.get()));
    return certificate ? fingerprintOf(certificate.get()) : String();
}

int SSLSocket::pending() {
    Guard guard(lock_);
    return SSL_pending(ssl_.get());
}

SSLSocket::~SSLSocket() {
    input_.reset();
    Guard guard(lock_);
    // The close notification tells the peer that nothing was cut off; no wait for its answer.
    if (established_ && !failed_) SSL_shutdown(ssl_.get());
    ssl_.reset();
}

template <typename Call>
int SSLSocket::call(Call operation, int& error,
                    std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        int result;
        {
            Guard guard(lock_);
            ERR_clear_error();
            result = operation(ssl_.get());
            error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
            if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL) failed_ = true;
        }
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!waitForPeer(descriptor_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                             deadline)) {
                failed_ = true;
                throw Exception("SSL handshake timeout");
            }
        } else {
            return result;
        }
    }
}

int SSLSocket::write(const void* bytes, int count) {
    const char* next = static_cast<const char*>(bytes);
    int written = 0;
    while (written < count) {
        int error = 0;
        int n =
            call([&](SSL* ssl) { return SSL_write(ssl, next + written, count - written); }, error);
        if (n <= 0) break;
        written += n;
    }
    return written;
}

int SSLSocket::readSome(void* buffer, int count, int& error) {
    return call([&](SSL* ssl) { return SSL_read(ssl, buffer, count); }, error);
}

void SSLSocket::discardContext() {
    Guard guard(contextLock);
    context.reset();
}
