/*
 * Runs TLS as server or client over a descriptor taken from a plain Socket. Server connections
 * share one context, made on first use or by prepareServerContext from a certificate file or a
 * self-signed pair; each client connection makes its own. Handshakes, waiting reads and writes go
 * through call, which holds lock_ only while OpenSSL works and waits for the peer without it, so
 * one thread can write while another waits for input. failed_ records a broken connection, after
 * which no close notification is sent.
 */
#include "net/SSLSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "base/Clock.h"
#include "base/Exception.h"
#include "log/Log.h"

namespace {

// The three deleters let unique_ptr free the OpenSSL objects on each way out, exceptions included.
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
// SSL_new takes a reference of its own, so connections already open keep their context when this
// one is reset or replaced.
std::unique_ptr<SSL_CTX, ContextFree> context;

// P-256: made in a moment at the first start, and what every TLS 1.2 client takes.
constexpr const char* kGeneratedCurve = "P-256";
// In seconds this is 3650 * 86400 = 315360000, which fits even a 32-bit long.
constexpr long kGeneratedValidDays = 3650;

// Each byte becomes two hex digits, high half first, with colons between: the 32 bytes of SHA-256
// give 95 characters. The text is empty when the digest fails.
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

// TLS 1.2: forward secrecy and authenticated encryption only (no static RSA key exchange,
// no CBC with SHA-1); TLS 1.3 keeps OpenSSL's own suites.
constexpr const char* kTLS12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

String keptPairPath;  // where the generated pair is kept (guarded by contextLock); empty: memory

// A key and the certificate made for it. After a failed readKeptPair one half may be filled;
// installGeneratedPair then replaces the whole pair.
struct Pair {
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    std::unique_ptr<X509, CertificateFree> certificate;
};

// The certificate is passed as both issuer and subject because it signs itself. An extension that
// cannot be built from value is left out.
void addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (extension) X509_add_ext(certificate, extension, -1);
    // X509_add_ext has stored a copy, so this one is freed here; freeing null does nothing.
    X509_EXTENSION_free(extension);
}

// A self-signed certificate for a key made now, naming this host so that a client that
// pins it can also check the name it connects to.
Pair generatedPair() {
    Pair pair;
    pair.key.reset(EVP_EC_gen(kGeneratedCurve));
    pair.certificate.reset(X509_new());
    X509* certificate = pair.certificate.get();
    if (!pair.key || !certificate) throw Exception("SSLSocket: cannot generate a certificate");
    // Versions count from 0, so 2 means X.509 version 3, the one that allows extensions. From here
    // on ok gathers the results, and the first failure skips the steps joined to it.
    bool ok = X509_set_version(certificate, 2) == 1;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    // A random serial number keeps two generated certificates with the same issuer name apart. 127
    // bits fit 16 bytes with the sign bit clear.
    ok = ok && serial && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
         BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate));
    // Valid from an hour ago, so that a client whose clock runs somewhat behind does not find the
    // certificate not yet valid.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) &&
         X509_gmtime_adj(X509_getm_notAfter(certificate), kGeneratedValidDays * 86400);
    X509_NAME* name = X509_get_subject_name(certificate);
    // Issuer and subject must be the same name in a self-signed certificate.
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"ORVserver", -1,
                                    -1, 0) &&
         X509_set_issuer_name(certificate, name) && X509_set_pubkey(certificate, pair.key.get());
    // gethostname gets one byte less than the array holds, so a name that fills it still ends in a
    // zero.
    char host[256] = "";
    std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
    if (gethostname(host, sizeof host - 1) == 0 && *host && std::strcmp(host, "localhost") != 0 &&
        std::strspn(host, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") ==
            std::strlen(host))
        names += std::string(",DNS:") + host;
    addExtension(certificate, NID_subject_alt_name, names.c_str());
    addExtension(certificate, NID_basic_constraints, "critical,CA:FALSE");
    // Signing comes last because the signature covers everything set above. X509_sign returns the
    // signature's size, 0 on failure.
    ok = ok && X509_sign(certificate, pair.key.get(), EVP_sha256()) > 0;
    if (!ok) throw Exception("SSLSocket: cannot generate a certificate");
    return pair;
}

// The kept pair, when the file is this process's own, private, and holds a certificate with
// its key; otherwise notes why not.
bool readKeptPair(const String& path, Pair& pair, String& why) {
    // O_NOFOLLOW refuses a symbolic link at the path, and O_NONBLOCK keeps the open from hanging
    // on a named pipe.
    int descriptor = ::open(path.cString(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        // A missing file is the normal first start and leaves why empty.
        if (errno != ENOENT)
            why = TMP.append("cannot be read (").append(strerror(errno)).append(")");
        return false;
    }
    struct stat st;
    std::string text;
    // fstat looks at the opened file, so what is checked is also what is read, even if the path
    // changes meanwhile. Any permission for group or others refuses it: 0600 passes, while 0640 &
    // 077 leaves 040.
    if (::fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        why = "is not a private file of this server";
    } else {
        char block[4096];
        ssize_t n;
        // Reading stops at the end, at an error or once 1 MiB is reached; whether the text is
        // complete shows when it is parsed.
        while ((n = ::read(descriptor, block, sizeof block)) > 0 && text.size() < 1 << 20)
            text.append(block, (size_t)n);
    }
    ::close(descriptor);
    if (!why.isEmpty()) return false;
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(text.data(), (int)text.size()),
                                                 BIO_free);
    // Both reads go on in the same BIO, and each skips PEM blocks of another kind. The certificate
    // must therefore stand before the key, as keepPair writes them.
    pair.certificate.reset(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    pair.key.reset(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    // The BIO reads text in place, so it is wiped only after both reads. The compiler may not drop
    // explicit_bzero as it may a memset on memory that is about to be freed.
    explicit_bzero(text.data(), text.size());
    if (!pair.certificate || !pair.key ||
        X509_check_private_key(pair.certificate.get(), pair.key.get()) != 1) {
        // Entries left in this thread's error queue could be taken for the failure of a later
        // operation.
        ERR_clear_error();
        why = "holds no certificate with its key";
        return false;
    }
    return true;
}

// Written beside the path and renamed over it, so that no link planted at the path is
// followed and no reader sees half a key.
bool keepPair(const String& path, const Pair& pair) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || PEM_write_bio_X509(out.get(), pair.certificate.get()) != 1 ||
        PEM_write_bio_PrivateKey(out.get(), pair.key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr) != 1)
        return false;
    char* bytes = nullptr;
    // bytes points into the BIO's own memory and is valid only while out lives.
    long length = BIO_get_mem_data(out.get(), &bytes);
    // The temporary file lies in the same directory because rename replaces a file in one step
    // only within one file system.
    std::string temporary = std::string(path.cString()) + ".XXXXXX";
    int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600, never an old file
    if (descriptor < 0) return false;
    bool written = ::fchmod(descriptor, 0600) == 0;
    // write may take only a part, so the loop goes on behind it. A signal leads to another try; a
    // result of 0 counts as failure, or the loop might not end.
    for (long done = 0; written && done < length;) {
        ssize_t n = ::write(descriptor, bytes + done, (size_t)(length - done));
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        done += n > 0 ? n : 0;
    }
    // The data must reach the disk before the rename, or a power failure could leave the final
    // name on an incomplete file.
    written = written && ::fsync(descriptor) == 0;
    // close runs even after a failed write, to give the descriptor back, and may itself report a
    // late write error.
    if (::close(descriptor) != 0) written = false;
    // On failure the temporary file goes and whatever stood at the path stays as it was.
    if (!written || ::rename(temporary.c_str(), path.cString()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Installs the generated pair: the kept one when there is one, else a new one, kept when a
// place for it is set. Returns the line that names the certificate.
String installGeneratedPair(SSL_CTX* ctx) {
    Pair pair;
    String why;
    // Without a path for keeping, no file is read and the pair lives in memory only.
    bool kept = !keptPairPath.isEmpty() && readKeptPair(keptPairPath, pair, why);
    String line;
    if (kept) {
        line = TMP.append("SSLSocket: certificate of ")
                   .append(keptPairPath)
                   .append(", SHA-256 fingerprint ")
                   .append(fingerprintOf(pair.certificate.get()));
    } else {
        pair = generatedPair();
        // A pair that cannot be stored is still used; only the words about keeping are missing
        // from the line, and the next start has to generate another one.
        bool stored = !keptPairPath.isEmpty() && keepPair(keptPairPath, pair);
        // One line: start-up logs it only once the log is open.
        line = TMP.append("SSLSocket: ");
        // why is set only when a file was found but not accepted, so a first start does not
        // mention it.
        if (!why.isEmpty()) line.append(keptPairPath).append(" ").append(why).append("; ");
        line.append("generated a self-signed certificate");
        if (stored) line.append(", kept in ").append(keptPairPath);
        line.append(", SHA-256 fingerprint ").append(fingerprintOf(pair.certificate.get()));
    }
    // The context takes its own references to both, so pair may be destroyed on return.
    if (SSL_CTX_use_certificate(ctx, pair.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1)
        throw Exception("SSLSocket: cannot generate a certificate");
    return line;
}

// Creates the context with its pair; returns the line that names the certificate.
String createContext(const String& certificatePath) {
    // The caller holds contextLock. The new context moves to the shared pointer only at the end,
    // so an exception on the way leaves that pointer unchanged.
    std::unique_ptr<SSL_CTX, ContextFree> created(SSL_CTX_new(TLS_server_method()));
    if (!created) throw Exception("SSL_CTX_new failed");
    // SSL 3, TLS 1.0 and 1.1 are broken; only TLS 1.2 and later are offered.
    SSL_CTX_set_min_proto_version(created.get(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(created.get(), kTLS12Suites);
    // Lets SSL_read go on by itself after a record without application data, such as a TLS 1.3
    // session ticket.
    SSL_CTX_set_mode(created.get(), SSL_MODE_AUTO_RETRY);
    // A peer that drops the connection without a close notification ends the input
    // like one that sends it.
    SSL_CTX_set_options(created.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    String line;
    if (!certificatePath.isEmpty()) {
        // One PEM file supplies both the certificate chain and the private key.
        SSL_CTX_use_certificate_chain_file(created.get(), certificatePath.cString());
        SSL_CTX_use_PrivateKey_file(created.get(), certificatePath.cString(), SSL_FILETYPE_PEM);
        ERR_clear_error();
        // The pointer is borrowed from the context and must not be freed here.
        if (X509* loaded = SSL_CTX_get0_certificate(created.get()))
            line = TMP.append("SSLSocket: certificate of ")
                       .append(certificatePath)
                       .append(", SHA-256 fingerprint ")
                       .append(fingerprintOf(loaded));
    } else {
        line = installGeneratedPair(created.get());
    }
    context = std::move(created);
    return line;
}

// Only the call that creates the context uses certificatePath; later calls get the existing
// context whatever path they pass.
SSL_CTX* sharedContext(const String& certificatePath) {
    String line;
    {
        Guard guard(contextLock);
        if (context) return context.get();
        line = createContext(certificatePath);
    }
    // Logged after contextLock is released, so that writing the log does not hold up other
    // connections asking for the context.
    if (!line.isEmpty()) serverLog.log(1, line);
    return context.get();
}

// Non-blocking, so that a reader waiting for the peer never holds the SSL lock.
void setNonBlocking(int descriptor) {
    // The present flags are read first, because F_SETFL replaces them all.
    int flags = fcntl(descriptor, F_GETFL);
    if (flags >= 0) fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
}

// Decides between an address and a name for the certificate check and for the server name sent.
// The 16 bytes hold an IPv6 address; an IPv4 address uses 4 of them.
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
        // -1 makes poll wait without limit.
        int timeout = -1;
        if (deadline) {
            // Rounded up: 0.4 ms left gives a wait of 1 ms, where cutting off would give 0 and
            // report the deadline as passed too early. It is worked out anew each round, so
            // signals do not lengthen the wait.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                            *deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) return false;
            // poll takes an int; a longer wait is simply continued in the next round.
            timeout = left > INT_MAX ? INT_MAX : (int)left;
        }
        int ready = ::poll(&wait, 1, timeout);
        // A poll error other than a signal also counts as ready: the SSL operation that the caller
        // repeats then reports the actual failure.
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    }
}

}  // namespace

// The stream keeps a reference to the connection, which owns it and destroys it before its SSL
// object.
SSLInputStream::SSLInputStream(int descriptor, SSLSocket& connection)
    : InputStream(descriptor, kCapacity), connection_(connection) {}

// Adds decrypted bytes behind the unread ones and returns how many came. A result of 0 throws
// ConnectionClosed, a failed system call returns the negative result, and any other error throws.
int SSLInputStream::fill() {
    // With everything read, the buffer is used from its start again, which makes its whole
    // capacity available.
    if (readPosition_ == fillCount_) readPosition_ = fillCount_ = 0;
    int error = 0;
    int n = connection_.readSome(buffer_.get() + fillCount_, capacity_ - fillCount_, error);
    if (n > 0) {
        fillCount_ += n;
        return n;
    }
    if (n == 0) throw ConnectionClosed(TMP.append("SSL connection error ").append(error));
    if (error == SSL_ERROR_SYSCALL) return n;
    throw Exception(TMP.append("SSL_read error ").append(error));
}

SSLSocket::SSLSocket(Socket& accepted, const String& certificatePath) {
    // From here on the descriptor is no longer accepted's, even when the handshake fails.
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
    // The deadline is one point in time for the whole handshake, so a peer sending a byte now and
    // then cannot stretch it.
    int result = call([](SSL* ssl) { return SSL_accept(ssl); }, error, deadline);
    if (result != 1) {
        throw Exception(TMP.append("SSL_accept failed (")
                            .append(result)
                            .append(", ")
                            .append(error)
                            .append(")"));
    }
    // Until now a timeout in call was a failed handshake; from now on it throws Timeout, and the
    // destructor sends a close notification.
    established_ = true;
    input_ = std::make_unique<SSLInputStream>(descriptor_, *this);
    reader_ =
        std::make_unique<SocketReader>(descriptor_, kReaderSize, static_cast<ByteSource&>(*this));
}

SSLSocket::SSLSocket(Socket& connected, const ClientSettings& settings) {
    descriptor_ = connected.releaseDescriptor();
    // A context for this connection alone, since the trusted certificates and the verify mode are
    // set on it.
    clientContext_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* ctx = clientContext_.get();
    if (!ctx) throw Exception("SSL_CTX_new failed");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Without verify the handshake does not depend on the server's certificate; peerFingerprint
    // tells which one was presented.
    if (settings.verify) {
        // Without a caFile, the default certificate locations of the OpenSSL installation are
        // used.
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
    // Tells a server with several names which certificate to present. The TLS extension allows
    // host names only, so an address is not sent.
    if (!numeric && !settings.hostName.isEmpty()) SSL_set_tlsext_host_name(ssl_.get(), host);
    if (SSL_set_fd(ssl_.get(), descriptor_) != 1) throw Exception("SSL_set_fd failed");
    setNonBlocking(descriptor_);
    int error = 0;
    int result = call([](SSL* ssl) { return SSL_connect(ssl); }, error);
    if (result != 1) {
        long verdict = SSL_get_verify_result(ssl_.get());
        // call empties the error queue before each try, so what is found here belongs to this
        // handshake. The certificate verdict goes first, then OpenSSL's own reason, and the bare
        // result numbers only when both are missing.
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
    // The get1 call returns a reference that belongs to the caller, so it is freed here. A peer
    // without a certificate gives an empty text.
    std::unique_ptr<X509, CertificateFree> certificate(SSL_get1_peer_certificate(ssl_.get()));
    return certificate ? fingerprintOf(certificate.get()) : String();
}

// Counts bytes already decrypted inside the SSL object. poll on the descriptor does not see them,
// so a caller that waits there must ask here first or may wait for input it already has.
int SSLSocket::pending() {
    Guard guard(lock_);
    return SSL_pending(ssl_.get());
}

// input_ goes first because it refers to this connection.
SSLSocket::~SSLSocket() {
    input_.reset();
    // OpenSSL forbids SSL_shutdown after a fatal error, which is one reason for failed_; an
    // unfinished handshake has nothing to close either.
    Guard guard(lock_);
    // The close notification tells the peer that nothing was cut off; no wait for its answer.
    if (established_ && !failed_) SSL_shutdown(ssl_.get());
    // This does not close the descriptor: SSL_set_fd leaves its ownership with the socket.
    ssl_.reset();
}

// Repeats the operation until it succeeds, fails or runs out of time. The operation may run
// several times, so it must pass the same arguments on each try. The result is OpenSSL's, with the
// matching SSL_get_error code in error; a timeout throws instead.
template <typename Call>
int SSLSocket::call(Call operation, int& error,
                    std::optional<std::chrono::steady_clock::time_point> deadline, int waitMillis) {
    for (;;) {
        int result;
        {
            Guard guard(lock_);
            // SSL_get_error also looks at this thread's error queue, so old entries must go first.
            // It has to follow the operation under the same lock, before another thread uses the
            // SSL object.
            ERR_clear_error();
            result = operation(ssl_.get());
            error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
            if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL) failed_ = true;
        }
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // With waitMillis each wait gets a new deadline, so it limits the peer's silence and
            // not the whole transfer. At 1000 ms, a peer that moves on every 900 ms does not time
            // out; a deadline passed in stays fixed instead.
            if (waitMillis >= 0)
                deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMillis);
            // The wait follows the error and not the operation, because a TLS write may need input
            // first and a read may need to send.
            if (!waitForPeer(descriptor_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                             deadline)) {
                failed_ = true;
                if (established_) throw Timeout();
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
        // written changes only after call returns, so a repeated SSL_write gets the same buffer
        // and length, as OpenSSL demands.
        int n =
            call([&](SSL* ssl) { return SSL_write(ssl, next + written, count - written); }, error);
        // A failure ends the loop without an exception; the caller recognises it by a result below
        // count.
        if (n <= 0) break;
        written += n;
    }
    return written;
}

// Like write, but each wait for the peer is limited. When the limit passes, call throws Timeout
// and the number of bytes already sent is not reported.
int SSLSocket::sendAll(const void* bytes, int count) {
    const char* next = static_cast<const char*>(bytes);
    int written = 0;
    int millis = Clock::scaledMillis(PrintWriter::kWriteTimeoutMillis);
    while (written < count) {
        int error = 0;
        int n = call([&](SSL* ssl) { return SSL_write(ssl, next + written, count - written); },
                     error, std::nullopt, millis);
        if (n <= 0) break;
        written += n;
    }
    return written;
}

int SSLSocket::receive(void* bytes, int count) {
    int error = 0;
    int n = readSome(bytes, count, error);
    if (n > 0) return n;
    // The form of recv: 0 for the end of input, which includes a connection broken below TLS, and
    // -1 for any other error.
    return n == 0 || error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

// Tries once and does not wait. kNothingYet tells a caller to come back when more has arrived, as
// distinct from 0 for the end and -1 for an error.
ssize_t SSLSocket::receiveNow(unsigned char* into, int count) {
    Guard guard(lock_);
    ERR_clear_error();
    int n = SSL_read(ssl_.get(), into, count);
    if (n > 0) return n;
    int error = SSL_get_error(ssl_.get(), n);
    // An incomplete TLS record may have arrived: the descriptor was readable, yet there is no
    // plain text to hand out.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return kNothingYet;
    if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL) failed_ = true;
    return error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL ? 0 : -1;
}

// Waits until at least one byte is there and returns what has come, up to count; on failure error
// tells the kinds apart.
int SSLSocket::readSome(void* buffer, int count, int& error) {
    return call([&](SSL* ssl) { return SSL_read(ssl, buffer, count); }, error);
}

// Replaces the server context with one on the generated or kept pair. The path is set before
// createContext reads it, all under one hold of contextLock. The certificate line is returned, not
// logged, and when creation throws the context stays empty, so the next connection tries again.
String SSLSocket::prepareServerContext(const String& pairPath) {
    Guard guard(contextLock);
    keptPairPath = pairPath;
    context.reset();
    return createContext(String());
}

// The next server connection creates a new context. keptPairPath stays set, so a kept pair is
// found again and the fingerprint does not change.
void SSLSocket::discardContext() {
    Guard guard(contextLock);
    context.reset();
}
