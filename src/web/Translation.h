#pragma once

#include <string_view>

#include "base/String.h"
#include "base/StringBuffer.h"
#include "web/AcceptLanguage.h"

// Choosing the visitor's language and translating "<i18n>" elements from the
// message tables of httpDir.
//
// A message table is a text of lines "key = value"; a backslash at the end of
// a line joins the next line to the value. Lines that match no key, comments
// among them, are skipped.
class Translation {
  public:
    // At most this many elements are translated per page; later ones keep their tags.
    static constexpr int kMaxElements = 1000;

    // "ll", or "ll_CC" when the entry names a country.
    static String localeName(const AcceptLanguage::Entry& entry);

    // The language for "@LANGUAGE@": the first accepted one that has a
    // "Calyxen/i18n/Messages_" file in httpDir. Sets languages.language and
    // languages.country once; an empty language when none qualifies.
    static String chooseLanguage(AcceptLanguage& languages);

    // Replaces every "<i18n>key</i18n>" by the key's value from the first table
    // that has it (the visitor's languages in order, then "messages"); a key
    // that no table has stays, without its tags.
    static void translate(StringBuffer& page, const AcceptLanguage& languages);

    // When table has the key page[keyStart, keyEnd), the key's characters in
    // the page are replaced by its value.
    static bool lookupMessage(StringBuffer& page, int keyStart, int keyEnd, std::string_view table);
};
