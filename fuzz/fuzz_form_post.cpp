// A form post to the configuration editor: the body decoding, then the
// splitting into fields and the editor values they set. Without a password
// file the password check refuses every form, so nothing is saved.
#include "FuzzSupport.h"
#include "base/Exception.h"
#include "config/ConfigEditor.h"
#include "web/HTTPServer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUpInstallation();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    String body = HTTPServer::decodeFormBody(fuzz::bytesOf(data, size));
    try {
        ConfigEditor::applyForm(body);
        abort();  // no password can match
    } catch (const Exception&) {
    }
    ConfigEditor::resetEditorValues();
    return 0;
}
