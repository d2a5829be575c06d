#pragma once

#include <memory>

#include "base/String.h"

// What the status module puts on "/status.html" and "/about.html". Each
// operation stands for one marker of the status page, and aboutPage for the
// whole About page. Until a status module installs its own, every table is
// empty and the About page of the web tree is served as it is.
class StatusPages {
  public:
    virtual ~StatusPages() = default;

    virtual String connectsTable() { return String(); }    // "<!-- connects -->"
    virtual String sessionsTable() { return String(); }    // "<!-- sessions -->"
    virtual String statisticsTable() { return String(); }  // "<!-- statistics -->"
    virtual String storeTable() { return String(); }       // "<!-- store -->"
    virtual String writersTable() { return String(); }     // "<!-- writers -->"
    // A complete page replacing "/about.html"; empty keeps the page file.
    virtual String aboutPage() { return String(); }
    // The bodies of "/status.json" and "/metrics"; empty when there are none.
    virtual String statusJson() { return String(); }
    virtual String metricsText() { return String(); }

    // The installed pages, shared by every connection thread.
    static std::shared_ptr<StatusPages> current();
    // Installed once at start-up; null brings back the empty tables.
    static void install(std::shared_ptr<StatusPages> pages);
};
