/*
 * Carries the query of a ".jnlp?" request over to the page sent to the same peer. Capturing cuts
 * the query off the uri and stores it as argument elements in a single slot shared by all
 * connections; inserting puts them into the page if peer and age match. Capture must therefore
 * come before insert, and a recently filled slot makes the next capture wait.
 */
#include "web/LaunchArguments.h"

#include "base/Clock.h"
#include "log/Log.h"

namespace {

// A query piece goes into the descriptor as element text, never as markup.
void appendEscaped(String& text, std::string_view piece) {
    for (char c : piece) {
        switch (c) {
            case '<':
                text.append("&lt;");
                break;
            case '>':
                text.append("&gt;");
                break;
            case '&':
                text.append("&amp;");
                break;
            case '"':
                text.append("&quot;");
                break;
            case '\'':
                text.append("&apos;");
                break;
            default:
                text.append(c);
        }
    }
}

}  // namespace

LaunchArguments& LaunchArguments::shared() {
    static LaunchArguments store;
    return store;
}

void LaunchArguments::captureLaunchArguments(const String& peer, String& uri) {
    // For "/a.jnlp?x=1&y" mark is 2: the query is "x=1&y" and the uri becomes "/a.jnlp". The added
    // "&" ends the last piece too, so the loop below needs no special case for it.
    int mark = uri.indexOf(".jnlp?");
    if (mark < 0) return;
    String query = uri.substring(mark + 6);
    query.append('&');
    uri = uri.substring(0, mark + 5);

    UniqueGuard guard(lock_);
    // A stored time ahead of the clock (the clock was set back) does not count as recent.
    for (;;) {
        time_t age = Clock::now() - storedAt_;
        if (pending_.isEmpty() || age < 0 || age > kBusySeconds) break;
        // Sleep without the lock, so the peer that owns the slot can still fetch its arguments;
        // the condition is tested again afterwards because another capture may have filled the
        // slot meanwhile.
        guard.unlock();
        Clock::sleepMillis(1000);
        guard.lock();
    }
    pending_ = String();
    std::string_view rest = query.view();
    for (size_t end; (end = rest.find('&')) != std::string_view::npos;
         rest.remove_prefix(end + 1)) {
        pending_.append("<argument>");
        appendEscaped(pending_, rest.substr(0, end));
        pending_.append("</argument>\n\t\t");
    }
    requester_ = peer;
    storedAt_ = Clock::now();
}

void LaunchArguments::insertLaunchArguments(StringBuffer& page, const String& peer) {
    Guard guard(lock_);
    if (pending_.isEmpty() || !requester_.equals(peer)) return;
    if (Clock::now() - storedAt_ > kValidSeconds) return;
    // The stored elements go ahead of the page's first argument; a page without one stays
    // unchanged.
    int at = page.indexOf("<argument>");
    if (at < 0) return;
    page.insert(at, pending_.cString(), 0, pending_.length());
    serverLog.log(1, TMP.append("Insert args: ").append(pending_));
}
