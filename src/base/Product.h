#pragma once

// Texts of this server that pages show. They are settings of the build, not
// configuration items; change them here.
struct Product {
    static constexpr const char* kName = "ORVserver";
    static constexpr const char* kEdition = " Pro";  // follows the name in banners
    static constexpr const char* kVersion = "2.7.2";
    // "@AUTHOR@", "@AUTHORHOME@" and "@PROJECTHOME@" on pages.
    static constexpr const char* kAuthor = "The ORVserver developers";
    static constexpr const char* kAuthorHome = "https://orvserver.example.org/authors.html";
    static constexpr const char* kProjectHome = "https://orvserver.example.org/";
    // Pages missing below "/Calyxen/doc/" are sent there, the path appended.
    static constexpr const char* kDocumentationSite = "https://orvserver.example.org";
};
