/*
 * Reads the server's HTML status page and turns its table of writers into a map by writer number.
 * writerRows has fetch get the page over plain HTTP, then parseWriterRows picks out the rows with
 * regular expressions and passes each cell through plainText. A failed fetch gives an empty page
 * and so an empty map.
 */
#include "StatusPage.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <regex>
#include <vector>

namespace {

constexpr int kWaitMillis = 5000;
constexpr size_t kLargestPage = 4 << 20;

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// The page at path on the server's port (which answers HTTP beside the
// protocol); "" when it cannot be had.
std::string fetch(const Connection::Settings& settings, const std::string& path) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(settings.host.c_str(), settings.port.c_str(), &hints, &found) != 0) return "";
    // Frees the address list on every way out, the early returns inside the loop included.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    for (addrinfo* a = found; a; a = a->ai_next) {
        Descriptor socket(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        // An address that cannot be reached gives way to the next, say IPv6 to IPv4. Once a
        // connection stands, a failure ends the whole fetch with "".
        if (socket.get() < 0 || ::connect(socket.get(), a->ai_addr, a->ai_addrlen) != 0) continue;
        std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + settings.host + "\r\n\r\n";
        if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            (ssize_t)request.size())
            return "";
        std::string page;
        char block[16384];
        // The request is HTTP/1.0 and does not ask to keep the connection, so the page ends where
        // the server closes it and read gives 0. The wait of five seconds applies to each block,
        // not to the whole page.
        for (;;) {
            struct pollfd wait = {socket.get(), POLLIN, 0};
            if (::poll(&wait, 1, kWaitMillis) <= 0) return "";
            ssize_t n = ::read(socket.get(), block, sizeof block);
            if (n < 0) return "";
            if (n == 0) break;
            page.append(block, (size_t)n);
            if (page.size() > kLargestPage) return "";
        }
        if (page.rfind("HTTP/1.0 200", 0) != 0 && page.rfind("HTTP/1.1 200", 0) != 0) return "";
        return page;
    }
    return "";
}

std::string plainText(const std::string& html) {
    std::string text = std::regex_replace(html, std::regex("<[^>]*>"), "");
    // &amp; has to come last: decoded first, "&amp;lt;" would turn into "&lt;" and then into "<",
    // though the page means the text "&lt;".
    const std::pair<const char*, const char*> entities[] = {{"&nbsp;", " "}, {"&lt;", "<"},
                                                            {"&gt;", ">"},   {"&quot;", "\""},
                                                            {"&#39;", "'"},  {"&amp;", "&"}};
    for (const auto& [entity, character] : entities) {
        for (size_t at; (at = text.find(entity)) != std::string::npos;)
            text.replace(at, std::string(entity).size(), character);
    }
    size_t start = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    return start == std::string::npos ? "" : text.substr(start, end - start + 1);
}

}  // namespace

std::map<std::string, WriterRow> parseWriterRows(const std::string& page) {
    std::map<std::string, WriterRow> rows;
    // Only td cells may stand between the tr tags, so a heading row of th cells does not match.
    // [\s\S] is used because a dot stops at line ends.
    static const std::regex row("<tr>((?:\\s*<td[^>]*>[\\s\\S]*?</td>)+)\\s*</tr>");
    static const std::regex cell("<td[^>]*>([\\s\\S]*?)</td>");
    for (auto r = std::sregex_iterator(page.begin(), page.end(), row); r != std::sregex_iterator();
         ++r) {
        std::string cells = (*r)[1];
        std::vector<std::string> texts;
        for (auto c = std::sregex_iterator(cells.begin(), cells.end(), cell);
             c != std::sregex_iterator(); ++c)
            texts.push_back(plainText((*c)[1]));
        // No., writer, media, state, progress
        if (texts.size() != 5 || texts[0].empty()) continue;
        bool number = true;
        for (char ch : texts[0]) number = number && std::isdigit((unsigned char)ch);
        // A table with other contents drops out here unless its first cell is a number; of two
        // rows with the same number the first stays.
        if (!number || rows.count(texts[0])) continue;
        rows[texts[0]] = WriterRow{texts[1], texts[2], texts[3], texts[4]};
    }
    return rows;
}

std::map<std::string, WriterRow> writerRows(const Connection::Settings& settings) {
    std::string page = fetch(settings, "/status.html");
    return page.empty() ? std::map<std::string, WriterRow>() : parseWriterRows(page);
}
