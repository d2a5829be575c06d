#pragma once

#include <cstddef>
#include <optional>
#include <string>

struct evp_md_ctx_st;

// SHA-256 of bytes fed as they pass.
class Sha256 {
  public:
    static constexpr int kHexLength = 64;
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t length);
    // The digest in lower-case hexadecimal; the hash starts anew.
    std::string finish();
    // The digest of the bytes so far; the hash goes on.
    std::string peek() const;
    // text is a digest as finish() gives it.
    static bool isDigest(const std::string& text);

  private:
    evp_md_ctx_st* context_;
};

// The digest of a file's content (links followed); none when it cannot be read.
std::optional<std::string> sha256OfFile(const char* path);
