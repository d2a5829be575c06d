#pragma once

#include <string>
#include <string_view>

// Text as a JSON string, quotes included. Bytes that are not UTF-8 become
// U+FFFD, so that any name a client sent still gives a valid document; "<",
// ">" and "&" are escaped too, so the text is safe inside a page as well.
std::string jsonQuoted(std::string_view text);
