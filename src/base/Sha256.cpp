/*
 * Computes SHA-256 with an OpenSSL digest context that each object owns. The constructor readies
 * the context, update feeds it, and finish turns the digest into text and initialises the context
 * again, so one object can hash several inputs in turn. sha256OfFile feeds a file through the same
 * steps block by block.
 */
#include "base/Sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <vector>

#include "base/Exception.h"

namespace {

// The algorithm looked up once: an init by name looks it up again each time,
// which costs more than the digest of a small file.
const EVP_MD* algorithm() {
    static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || !algorithm() || EVP_DigestInit_ex2(context_, algorithm(), nullptr) != 1)
        throw Exception("SHA-256 not available");
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_);
}

void Sha256::update(const void* data, size_t length) {
    if (length > 0) EVP_DigestUpdate(context_, data, length);
}

std::string Sha256::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    EVP_DigestInit_ex2(context_, algorithm(), nullptr);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex(2 * length, '0');
    for (unsigned int i = 0; i < length; i++) {
        // The high half of the byte comes first: 0xAF becomes "af".
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return hex;
}

std::string Sha256::peek() const {
    // finish ends the state it works on, so it runs on a copy and this hash can still take more
    // bytes.
    Sha256 copy;
    if (EVP_MD_CTX_copy_ex(copy.context_, context_) != 1) throw Exception("SHA-256 not available");
    return copy.finish();
}

bool Sha256::isDigest(const std::string& text) {
    // Capital hexadecimal letters fail below, since finish writes small ones.
    if (text.size() != (size_t)kHexLength) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<std::string> sha256OfFile(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Sha256 hash;
    std::vector<unsigned char> buffer(1 << 20);
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) hash.update(buffer.data(), (size_t)n);
    ::close(fd);
    // A read error gives no digest rather than that of a partial file.
    if (n < 0) return std::nullopt;
    return hash.finish();
}
