// The page template steps and the message-table lookup. The input up to its
// first NUL is the message table "messages" of the web tree; the rest is the
// page. The first page byte chooses the kind of page: a plain page, a
// configuration page (with the editor's markers) or a ".jnlp" launch file.
// The web tree's layout files and the clock are fixed.
#include "FuzzSupport.h"
#include "base/Clock.h"
#include "base/Exception.h"
#include "config/Config.h"
#include "web/HTTPServer.h"
#include "web/Template.h"

namespace {
std::string web;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUpInstallation();
    web = fuzz::scratchDirectory() + "/http";
    Config::instance().setValue(keys::httpDir, web.c_str());
    Clock::setNow([] { return (time_t)1700000000; });
    HTTPServer::installEditorControls();
    fuzz::writeFile(web + "/head", "<head>\n<link rel=\"stylesheet\" href=\"/default.css\">\n");
    fuzz::writeFile(web + "/header", "<body>\n<i18n>Status</i18n> @PRODUCT@ <dd/>.<mm/>.<yyyy/>\n");
    fuzz::writeFile(web + "/footer", "<i18n>Footer</i18n> @VERSION@\n</body>");
    fuzz::writeFile(web + "/config/menu", "<a href=\"/config/a.html\">@logLevel@</a>");
    fuzz::writeFile(web + "/config/writeBox", "<!-- simulation --> @GROUP@");
    fuzz::writeFile(web + "/messages_de", "Status = Zustand\nFooter = Fu\\\n\xdf");
    fuzz::writeFile(web + "/Calyxen/i18n/Messages_de.properties", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::bytesOf(data, size);
    size_t nul = input.find('\0');
    if (nul == std::string_view::npos || nul + 1 >= input.size()) return 0;
    fuzz::writeFile(web + "/messages", input.substr(0, nul));
    int kind = (unsigned char)input[nul + 1] % 3;
    std::string_view text = input.substr(nul + 2);

    static const char* const kPages[] = {"/page.html", "/config/page.html", "/start.jnlp"};
    PageContext context;
    context.languages.add(String("de"));
    context.languages.add(String("en;q=0.5"));
    context.uri = kPages[kind];
    context.host = "srv";
    context.peer = "10.0.0.1";
    context.documentRoot = web.c_str();
    context.path = (web + kPages[kind]).c_str();
    StringBuffer page;
    page.append(text.data(), (int)text.size());
    try {
        if (kind == 1) Template::applyConfigurationMarkers(page, context, false);
        Template::applyCommonSteps(page, context);
    } catch (const Exception&) {
    }
    return 0;
}
