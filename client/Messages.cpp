/*
 * Turns the text of a server error into advice for the user by looking it up in a fixed table.
 * explain walks the table from the top, matches decides for each entry whether the whole text, its
 * beginning or its end has to agree, and the first hit supplies the meaning. The server's own
 * words are always appended, so nothing is lost when the advice is too general, and a text without
 * an entry is passed on by itself. There is no state besides the constant table, so the order of
 * its entries is the one thing to watch when adding to it.
 */
#include "Messages.h"

#include <cstring>

namespace {

// How an entry's text is compared. prefix and suffix serve replies with a variable part, such as a
// name or a number, at the other end; comparison is case-sensitive and counts punctuation, which
// is why "Invalid password" is listed with and without its full stop.
enum Match { exact, prefix, suffix };

// One row of the table. Both pointers refer to string literals, so nothing is owned or freed. text
// must not be empty in a prefix or suffix row, since it would match every reply and hide all rows
// after it.
struct Explanation {
    Match match;
    const char* text;
    const char* meaning;
};

// The server's error replies, most specific first.
const Explanation kExplanations[] = {
    {exact, "Anonymous use is not permitted.",
     "this server wants an account: give --user NAME (the password comes from the terminal or "
     "ORV_PASSWORD)"},
    {exact, "Not logged in.", "this needs an account: give --user NAME"},
    {exact, "Invalid password.", "wrong password"},
    {exact, "Invalid password", "wrong password"},
    {exact, "Unknown user.", "the server has no account of that name"},
    {exact, "Could not authenticate with PAM", "the server's system refused the name or password"},
    {suffix, "users (the maximum) are already connected",
     "the server is busy: it takes no more connections now; try again later"},
    {prefix, "Server Configuration Error",
     "the server's configuration is broken; its administrator can see why on its web pages"},
    {exact, "empty session", "there is nothing to write: the upload holds no file"},
    {exact, "session too big",
     "the upload is larger than the server allows for one disc (its limit per session)"},
    {exact, "out of disk space", "the server's spool directory is full"},
    {exact, "Waiting for session cancelled.", "cancelled while waiting for a free session"},
    {exact, "too many users at the same time", "the server's queues are full; try again later"},
    {prefix, "No ", "the server has no writer for that (see orvclient writers)"},
    {prefix, "Writer \"", "the server has no writer of that name (see orvclient writers)"},
    {exact, "waiting for writer cancelled", "cancelled while waiting for a writer"},
    {exact, "waiting for reader cancelled", "cancelled while waiting for a reader"},
    {exact, "reservation cancelled", "cancelled while waiting for a medium"},
    {exact, "reservation timeout",
     "no suitable medium was put into the writer in time; the writer was given up"},
    {suffix, "verify errors",
     "the disc was written, but reading it back found differences: do not trust it"},
    {exact, "not supported", "the server does not offer this (switched off by its administrator)"},
    {suffix, ": not supported by this server", "this server cannot do that yet"},
    {suffix, " support disabled!", "the server's administrator switched this medium off"},
    {prefix, "This version of ORVserver has no ", "the server cannot write this medium"},
    {exact, "missing or invalid argument",
     "the server does not accept that value (see --copies and --speed in orvclient --help)"},
    {exact, "no audio CD support", "the server does not write audio CDs"},
    {exact, "no MP3 decoding", "the server does not take MP3 tracks"},
    {exact, "no ogg decoding", "the server does not take Ogg Vorbis tracks"},
    {exact, "is not a WAV", "a track is not a WAV file"},
    {exact, "is not a MP3", "a track is not an MP3 file"},
    {exact, "no Vorbis identification header", "a track is not an Ogg Vorbis file"},
    {exact, "mkisofs timeout", "making the disc image stopped answering"},
    {exact, "can't make CD-image", "the server could not make the disc image (mkisofs failed)"},
    {prefix, "The transfer of image files is currently", "the server limits image downloads"},
    {exact, "Unexpected end of outStream", "the image could not be sent"},
    {exact, "cdrecord timeout", "the writer stopped answering while writing"},
    {exact, "unknown cdrecord error", "writing failed"},
    {exact, "growisofs timeout", "the DVD writer stopped answering while writing"},
    {prefix, "growisofs", "writing the DVD failed"},
    {prefix, "readcd", "reading the medium failed"},
    {exact, "Hardware error. Try again!", "the writer reported a hardware error; try again"},
    {exact, "hardware error", "the writer reported a hardware error"},
    {exact, "file name contains /../", "a name holds a \"..\" component, which the server refuses"},
    {exact, "file name contains link", "a name runs through a link the server made"},
    {exact, "cannot open file", "the server could not store a file"},
    {exact, "cannot store track", "the server could not store a track"},
    {exact, "unexpected end of inStream", "an upload ended early"},
    {exact, "not a directory", "there is no such folder on the server"},
    {exact, "does not exist", "there is no such file or folder on the server"},
    {prefix, "Cannot open ", "the server cannot open that"},
    {suffix, " does not exist on the server", "there is no such file on the server"},
    {exact, "Ask the admin for an account!",
     "accounts on this server are made by its administrator"},
    {exact, "reserved user name", "that name is reserved on the server; choose another"},
    {exact, "invalid user name",
     "that name is not allowed (no \"-\", \":\", \"/\", backslash or \"..\")"},
    {exact, "ID already in use.", "that account name is taken"},
    {prefix, "Sending an eMail to ",
     "the server could not mail the password, so it made no account"},
    {exact, "Cannot write to the accounts file.", "the server could not store the account"},
    {exact, "error in command", "the server did not understand a command of orvclient"},
    {exact, "unknown command",
     "the server does not know a command of orvclient (an older server?)"},
    {exact, "command contains control-characters", "a command held control characters"},
    {exact, "no open session", "the server lost the session of this connection"},
    {prefix, "Internal error", "the server failed inside"},
};

// Tells whether one row applies to the server's text. It holds no ranking of its own: a text may
// fit several rows, and explain settles that by taking the first.
bool matches(const Explanation& e, const std::string& text) {
    size_t length = std::strlen(e.text);
    switch (e.match) {
        case exact:
            return text == e.text;
        case prefix:
            // Needs no length check: compare stops at the end of a shorter text and reports a
            // difference, so "No" does not match the prefix "No ".
            return text.compare(0, length, e.text) == 0;
        case suffix:
            // The length is checked first because the subtraction is unsigned: with a shorter text
            // it would wrap round to a huge position and compare would throw. For "DVD support
            // disabled!", 21 characters, and the suffix " support disabled!", 18 characters, the
            // comparison starts at position 3.
            return text.size() >= length && text.compare(text.size() - length, length, e.text) == 0;
    }
    // Reached only if match held none of the three values; it gives the function a result on every
    // path.
    return false;
}

}  // namespace

std::string explain(const std::string& serverText) {
    // The first hit wins, so a special row must stand above a general one. "growisofs timeout"
    // fits its exact row and also the prefix "growisofs" further down; with the two swapped, the
    // user would read only that writing the DVD failed, not that the writer stopped answering.
    for (const Explanation& e : kExplanations)
        if (matches(e, serverText))
            return std::string(e.meaning) + " (the server said: \"" + serverText + "\")";
    // No row fits, which includes an empty text: the quoted words stand alone, without invented
    // advice.
    return "the server said: \"" + serverText + "\"";
}
