// The command table of the protocol: one row per command, option commands
// included.
#include "protocol/CommandTable.h"

#include <algorithm>

#include "accounts/Accounts.h"
#include "base/ArgumentCoding.h"
#include "base/Exception.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "log/Log.h"
#include "protocol/ReceiptCommands.h"
#include "protocol/Server.h"

namespace {

using Command = Server::Command;
using CommandLine = Server::CommandLine;
using Numbers = Command::Numbers;
using Recording = Command::Recording;
using Refusal = Command::Refusal;

// Gives a mask with the bit of one argument set, counted from 1 as in c.argument(1): checked(1) is
// 2 and checked(2) is 4, so the row of linkFile, which joins both, holds 6. The result has eight
// bits, so 7 is the highest argument it can mark; checked(8) would be cut to 0.
constexpr uint8_t checked(int argument) {
    return (uint8_t)(1u << argument);
}

// The option commands that only switch a flag on.
template <int32_t Options::*field>
void switchOn(Server& s, const CommandLine&, const Numbers&) {
    // The member pointer is a template argument, so each flag gets a plain function of its own
    // that fits into a row without a capture. It sets 1 whatever else the line says, as the
    // arguments are not looked at.
    s.options.*field = 1;
}

// Serves the rows whose command is taken without any effect of its own, such as noop, client and
// setAcceptMedium. That is not the same as leaving run out: the rows of add, boot, medium and rm
// do so and name a recording mode instead.
void nothing(Server&, const CommandLine&, const Numbers&) {}

// Letter case does not matter, so "MP3" is treated like "mp3". putTrack asks the configuration
// only about the kinds named here; a track of any other kind is handed on without these tests.
bool isAudioKind(const String& kind) {
    return kind.equalsIgnoreCase("wav") || kind.equalsIgnoreCase("mp3") ||
           kind.equalsIgnoreCase("ogg");
}

}  // namespace

// Each row joins a command's name to its limits and to the code it runs. Designated initializers
// must follow the order in which Command declares its fields, so a new entry in a row has to stand
// between the same neighbours as in the other rows; a field left out keeps its default. Arguments
// count from 1, and the characters of numbers stand for them in turn, "-" for one that is not a
// number: with "-od" in mkdir, n[2] and n[3] are filled and argument 1 is used as text.
const Server::Command Server::kCommands[] = {
    {.name = "add", .recording = Recording::kRecorded},
    {.name = "blank",
     .run = [](Server& s, const CommandLine& c, const Numbers&) { s.blank(String(c.line)); }},
    {.name = "boot", .recording = Recording::kRecorded},
    {.name = "burnCopy",
     .run =
         [](Server& s, const CommandLine&, const Numbers&) {
             // Both the configured switch and copyPossible must hold; if either is false, the
             // exception comes before burnCopy has done anything.
             if (!Config::getActiveBoolean(keys::copySupport) || !Config::instance().copyPossible)
                 throw Exception("not supported");
             s.burnCopy();
         }},
    {.name = "burnSession",
     .needs = Command::kSession,
     .run =
         [](Server& s, const CommandLine& c, const Numbers&) {
             // The two words are looked for anywhere in the line, not as separate arguments.
             // "burnSession multi offline" therefore sets closeCD to 0, even after an earlier
             // setCloseCD, and burnOffline to 1.
             String whole(c.line);
             if (whole.indexOf("multi") >= 0) s.options.closeCD = 0;
             if (whole.indexOf("offline") >= 0) s.options.burnOffline = 1;
             // This form counts only when the word is the sole argument, in any letter case; with
             // a second argument beside it the line is handled as a plain burnSession.
             if (c.argumentCount() == 1 &&
                 c.argument(1).equalsIgnoreCase("--reserveWriterOffline")) {
                 // The answer goes out ahead of the burning, and repliesOff is set only after it,
                 // so that the flag cannot touch this reply. Keep the two in this order.
                 s.ok("reserving and burning offline");
                 s.repliesOff = true;
                 s.options.burnOffline = 1;
             }
             // The options must be complete by now, since burnSession runs with whatever the lines
             // above have left in them.
             s.burnSession(whole);
             s.closeSession();
         }},
    {.name = "cancel", .run = nothing, .silent = true},
    {.name = "changePassword",
     .minArguments = 1,
     .maxArguments = 1,
     .needs = Command::kLogin,
     .secretArgument = 1,
     .run =
         [](Server& s, const CommandLine& c, const Numbers&) {
             // Stored with a fresh salt; the password itself goes nowhere else.
             accounts().changePassword(s.account, c.argument(1));
         },
     .reply = ""},
    {.name = "client", .anonymous = true, .run = nothing, .reply = ""},
    {.name = "checkDisc",
     .minArguments = 1,
     .maxArguments = 1,
     .run = [](Server& s, const CommandLine& c, const Numbers&) { s.checkDisc(c.argument(1)); }},
    {.name = "closeSession",
     .run = [](Server& s, const CommandLine&, const Numbers&) { s.closeSession(); },
     .reply = ""},
    {.name = "createImage",
     .needs = Command::kSession,
     .run =
         [](Server& s, const CommandLine&, const Numbers&) {
             // The session is closed only once the image has been made; an exception from
             // createISOImage passes over closeSession.
             s.createISOImage();
             s.closeSession();
         }},
    {.name = "getReceipt",
     .minArguments = 1,
     .maxArguments = 2,
     .secretArgument = 2,
     .anonymous = true,
     .run = [](Server& s, const CommandLine& c, const Numbers&) { sendReceipt(s, c); },
     .reply = "receipt done"},
    {.name = "getSessionInfo",
     .minArguments = 1,
     .maxArguments = 1,
     .refusal = Refusal::kNamed,
     .run =
         [](Server& s, const CommandLine& c, const Numbers&) {
             // sessionInfo fills all three through references. The client is sent the files and
             // the tracks, each as a HINT line of its own, and the casts give %d exactly the int
             // it expects, whatever type int32_t stands for.
             int32_t files = 0, tracks = 0, kib = 0;
             s.sessionInfo(c.argument(1), files, tracks, kib);
             s.message("HINT", "files %d", (int)files);
             s.message("HINT", "tracks %d", (int)tracks);
         },
     .reply = ""},
    {.name = "linkFile",
     .minArguments = 2,
     .maxArguments = 3,
     .needs = Command::kSession,
     .checkedNames = checked(1) | checked(2),
     .run = [](Server& s, const CommandLine& c, const Numbers&) { s.linkFile(c); }},
    {.name = "linkTrack",
     .minArguments = 2,
     .maxArguments = 2,
     .needs = Command::kSession,
     .checkedNames = checked(1),
     .run =
         [](Server& s, const CommandLine& c, const Numbers&) {
             // The first argument is joined to the configured exportDir, and both the test and
             // linkTrack work with the joined path. The exception text names only what the client
             // sent, so the server's own directory does not appear in it. The second argument goes
             // on as it came.
             String path = joinPath(Config::getActiveValue(keys::exportDir), c.argument(1).cString());
             if (!pathExists(path))
                 throw Exception(TMP.append("Track ")
                                     .append(c.argument(1))
                                     .append(" does not exist on the server"));
             s.linkTrack(path, c.argument(2));
         },
     .reply = "track linked"},
    {.name = "list",
     .minArguments = 1,
     .maxArguments = 1,
     .checkedNames = checked(1),
     .recording = Recording::kContinues,
     .run = [](Server& s, const CommandLine& c, const Numbers&) { s.list(c.argument(1)); }},
    {.name = "listProjects",
     .minArguments = 0,
     .maxArguments = 0,
     .run = [](Server& s, const CommandLine&, const Numbers&) { s.listProjects(); }},
    {.name = "listSessions",
     .run = [](Server& s, const CommandLine&, const Numbers&) { s.listSessions(); }},
    {.name = "listWriters",
     .run = [](Server& s, const CommandLine&, const Numbers&) { s.listWriters(); }},
    {.name = "loadProject",
     .minArguments = 1,
     .maxArguments = 1,
     .needs = Command::kLogin,
     .checkedNames = checked(1),
     .run = [](Server& s, const CommandLine& c, const Numbers&) { s.loadProject(c.argument(1)); }},
    {.name = "login",
     .minArguments = 2,
     .maxArguments = 2,
     .secretArgument = 2,
     .anonymous = true,
     .run = [](Server& s, const CommandLine& c, const Numbers&) { s.login(c); }},
    {.name = "medium", .recording = Recording::kRecorded},
    {.name = "mkdir",
     .minArguments = 3,
     .maxArguments = 3,
     .numbers = "-od",
     .needs = Command::kSession,
     .checkedNames = checked(1),
     .logLevel = 4,
     .recording = Recording::kRecorded,
     .run = [](Server& s, const CommandLine& c,
               const Numbers& n) { s.makeDirectory(c.argument(1), n[2], n[3]); },
     .reply = "directory created"},
    {.name = "mv", .recording = Recording::kRecorded},
    {.name = "newAccount",
     .minArguments = 2,
     .maxArguments = 2,
     .anonymous = true,
     .run = [](Server& s, const CommandLine& c,
               const Numbers&) { s.newAccount(c.argument(1), c.argument(2)); }},
    {.name = "newSession",
     .minArguments = 0,
     .maxArguments = 1,
     .run = [](Server& s, const CommandLine& c,
               const Numbers&) { s.openSession(c.has(1) ? c.argument(1) : String(), true); }},
    {.name = "noop", .run = nothing, .reply = ""},
    {.name = "openSession",
     .minArguments = 0,
     .maxArguments = 1,
     .run = [](Server& s, const CommandLine& c,
               const Numbers&) { s.openSession(c.has(1) ? c.argument(1) : String(), false); }},
    {.name = "putDummy",
     .minArguments = 5,
     .maxArguments = 5,
     .numbers = "-dod-",
     .accepts =
         [](const CommandLine& c, const Numbers& n) {
             // The size in n[2] must exceed the text by at least 20: a text of 100 characters
             // needs 120 or more, an empty one 20, and a negative size fails in every case. Texts
             // above 1024 characters are refused whatever the size. Both sides are compared in 64
             // bits, so that adding 20 cannot overflow.
             const String& text = c.argument(5);
             return (int64_t)n[2] >= (int64_t)text.length() + 20 && text.length() <= 1024;
         },
     .needs = Command::kSession,
     .checkedNames = checked(1),
     .run =
         [](Server& s, const CommandLine& c, const Numbers& n) {
             // The header carries the size, the encoded text and a closing " *", which is added in
             // the call below. A size of 4096 gives "///... 4096 ", then the text, then " *". The
             // same n[2] is also passed as a number, so header and call agree on the size.
             String header("///... ");
             header.append(n[2]).append(' ').append(encodeName(c.argument(5).cString()));
             s.putDummy(header.append(" *"), c.argument(1), n[2], n[3], n[4]);
         },
     .reply = "dummy created"},
    {.name = "putFile",
     .minArguments = 4,
     .maxArguments = 4,
     .numbers = "-dod",
     .uploadArgument = 2,
     .needs = Command::kSession,
     .checkedNames = checked(1),
     .logLevel = 4,
     .run =
         [](Server& s, const CommandLine& c, const Numbers& n) {
             // Cleared before the call and not after it, so that the count is 0 even when putFile
             // throws. putFileContinue and putTrack, the other rows with an uploadArgument, do the
             // same, and a new upload command has to follow them.
             s.unconsumedUpload_ = 0;
             s.putFile(c.argument(1), n[2], n[3], n[4]);
         },
     .reply = "file stored"},
    {.name = "putFileContinue",
     .minArguments = 1,
     .maxArguments = 1,
     .numbers = "d",
     .uploadArgument = 1,
     .needs = Command::kSession,
     .logLevel = 4,
     .run =
         [](Server& s, const CommandLine&, const Numbers& n) {
             // As in putFile, the count goes to 0 before the upload is handed over. Here the
             // connection's input is passed along openly, with n[1] as the size the client
             // announced.
             s.unconsumedUpload_ = 0;
             s.putFileContinue(s.input, n[1]);
         }},
    {.name = "putFileEnd",
     .minArguments = 2,
     .maxArguments = 2,
     .numbers = "od",
     .needs = Command::kSession,
     .logLevel = 4,
     .run = [](Server& s, const CommandLine&, const Numbers& n) { s.putFileEnd(n[1], n[2]); },
     .reply = "file closed"},
    {.name = "putFileStart",
     .minArguments = 1,
     .maxArguments = 2,
     .needs = Command::kSession,
     .checkedNames = checked(1),
     .logLevel = 4,
     .run =
         [](Server& s, const CommandLine& c, const Numbers&) {
             // A missing second argument is passed on as an empty String, so putFileStart is
             // called in the same way for both forms of the command.
             s.putFileStart(c.argument(1), c.has(2) ? c.argument(2) : String());
         },
     .reply = "file created"},
    {.name = "putTrack",
     .minArguments = 2,
     .maxArguments = 2,
     .numbers = "-d",
     .uploadArgument = 2,
     .needs = Command::kSession,
     .run =
         [](Server& s, const CommandLine& c, const Numbers& n) {
             const String& kind = c.argument(1);
             if (isAudioKind(kind)) {
                 // All three audio kinds need audioCDSupport, while mp3 and ogg need their own
                 // decoding switch as well. With audioCDSupport on and oggDecoding off, a wav
                 // passes and an ogg ends with "no ogg decoding".
                 if (!Config::getActiveBoolean(keys::audioCDSupport))
                     throw Exception("no audio CD support");
                 if (kind.equalsIgnoreCase("mp3") && !Config::getActiveBoolean(keys::MP3decoding))
                     throw Exception("no MP3 decoding");
                 if (kind.equalsIgnoreCase("ogg") && !Config::getActiveBoolean(keys::oggDecoding))
                     throw Exception("no ogg decoding");
             }
             // This comes after the tests on purpose: when one of them throws, the count stays as
             // it was, because nothing of the upload has been taken by then. Moving it up would
             // lose that count for a refused track.
             s.unconsumedUpload_ = 0;
             s.putTrack(kind, n[2]);
         },
     .reply = "file stored"},
    {.name = "quit",
     .run =
         [](Server& s, const CommandLine&, const Numbers&) {
             serverLog.log(3, "connection terminated by client");
             // Nothing is closed here; the flag only records the wish, so this function still
             // returns normally like that of any other row.
             s.quit = true;
         },
     .reply = ""},
    {.name = "readImage",
     .accepts = [](const CommandLine&,
                   const Numbers&) { return Config::getActiveBoolean(keys::importImageSupport); },
     .needs = Command::kSession,
     .run =
         [](Server& s, const CommandLine&, const Numbers&) {
             // The same order as in createImage: an exception while reading passes over
             // closeSession.
             s.readImage();
             s.closeSession();
         }},
    {.name = "remove",
     .minArguments = 1,
     .maxArguments = 1,
     .needs = Command::kSession,
     .checkedNames = checked(1),
     .run = [](Server& s, const CommandLine& c, const Numbers&) { s.removeFile(c.argument(1)); },
     .reply = "file removed"},
    {.name = "rm", .recording = Recording::kRecorded},
    {.name = "saveProject",
     .minArguments = 1,
     .maxArguments = 1,
     .needs = Command::kLogin,
     .checkedNames = checked(1),
     .run = [](Server& s, const CommandLine& c, const Numbers&) { s.saveProject(c.argument(1)); }},
    {.name = "stat",
     .minArguments = 1,
     .maxArguments = 1,
     .checkedNames = checked(1),
     .run = [](Server& s, const CommandLine& c, const Numbers&) { s.statPath(c.argument(1)); }},
    {.name = "system",
     .anonymous = true,
     .run =
         [](Server& s, const CommandLine& c, const Numbers&) {
             // Each value is replaced only when it was sent. A second "system" line with one
             // argument changes systemName and keeps the systemVersion of the first.
             if (c.has(1)) s.systemName = c.argument(1);
             if (c.has(2)) s.systemVersion = c.argument(2);
         },
     .reply = ""},
    {.name = "type", .recording = Recording::kRecorded},
    {.name = "user",
     .anonymous = true,
     .run = [](Server& s, const CommandLine& c, const Numbers&) { s.setUser(c); }},
    {.name = "vm", .anonymous = true, .run = nothing, .reply = ""},

    // ---- Burning options ----------------------------------------------------
    {.name = "resetOptions",
     .run = [](Server& s, const CommandLine&, const Numbers&) { s.options.reset(); },
     .reply = ""},
    {.name = "setAcceptEmptyCD", .run = nothing, .silent = true},
    {.name = "setAcceptKey",
     .minArguments = 1,
     .maxArguments = 1,
     .refusal = Refusal::kUsage,
     .usage = "setAcceptKey <key>",
     .run = [](Server& s, const CommandLine& c,
               const Numbers&) { s.options.acceptKey = Options::cutKey(c.argument(1).cString()); },
     .reply = ""},
    {.name = "setAcceptKey2", .run = nothing, .silent = true},
    {.name = "setAcceptMedium", .run = nothing, .silent = true},
    {.name = "setAcceptWithoutUserID", .run = nothing, .silent = true},
    {.name = "setBlankTOC", .run = switchOn<&Options::blankTOC>, .reply = ""},
    {.name = "setBootImage",
     .minArguments = 1,
     .maxArguments = 1,
     .checkedNames = checked(1),
     .refusal = Refusal::kUsage,
     .usage = "setBootImage <filename>",
     .run =
         [](Server& s, const CommandLine& c, const Numbers&) {
             // Leading slashes are dropped, so the stored path is a relative one: "//boot/cd.img"
             // becomes "boot/cd.img". A text of nothing but slashes ends at its NUL and is stored
             // as empty.
             const char* path = c.argument(1).cString();
             while (*path == '/') path++;
             s.options.bootImage = path;
         },
     .reply = ""},
    {.name = "setBurnOffline", .run = switchOn<&Options::burnOffline>, .reply = ""},
    {.name = "setCloseCD", .run = switchOn<&Options::closeCD>, .reply = ""},
    {.name = "setCopies",
     .minArguments = 1,
     .maxArguments = 1,
     .numbers = "d",
     .accepts = [](const CommandLine&,
                   const Numbers& n) { return n[1] >= 1 && n[1] <= Config::instance().maxCopies; },
     .refusal = Refusal::kReply,
     .usage = "missing or invalid argument",
     .run = [](Server& s, const CommandLine&, const Numbers& n) { s.options.copies = n[1]; },
     .reply = ""},
    {.name = "setDAO", .run = switchOn<&Options::DAO>, .reply = ""},
    {.name = "setDVDVideo", .run = switchOn<&Options::DVDVideo>, .reply = ""},
    {.name = "setFormat", .run = switchOn<&Options::format>, .reply = ""},
    {.name = "setHFS", .run = switchOn<&Options::HFS>, .reply = ""},
    {.name = "setHideContents", .run = switchOn<&Options::hideContents>, .reply = ""},
    {.name = "setJoliet", .run = switchOn<&Options::Joliet>, .reply = ""},
    {.name = "setLaserOff", .run = switchOn<&Options::laserOff>, .reply = ""},
    {.name = "setMedium",
     .minArguments = 1,
     .maxArguments = 1,
     .refusal = Refusal::kUsage,
     .usage = "setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD+R%20DL]",
     .run =
         [](Server& s, const CommandLine& c, const Numbers&) {
             // This is a copy because one name is rewritten. The client writes DVD+R%20DL, as the
             // usage text shows; it is compared here with its blank, as "DVD+R DL", and kept as
             // "DVD+R_DL", a single word.
             String medium = c.argument(1);
             if (medium.equals("DVD+R DL")) medium = "DVD+R_DL";
             // CD-R and CD-RW are taken without a question. Everything else, unknown words
             // included, goes to checkMediumSupported, and it does so before the option is
             // changed: if that call throws, the medium chosen earlier stays in force.
             if (!medium.equals("CD-R") && !medium.equals("CD-RW")) s.checkMediumSupported(medium);
             s.options.medium = medium;
         },
     .reply = ""},
    {.name = "setOverburn",
     .run =
         [](Server& s, const CommandLine&, const Numbers&) {
             // Not a switchOn row, since the configuration has the last word: without
             // overburnSupport the option becomes 0, even if it was 1 before, and the reply is the
             // same in both cases.
             s.options.overburn = Config::getActiveBoolean(keys::overburnSupport) ? 1 : 0;
         },
     .reply = ""},
    {.name = "setProjectInfo",
     .minArguments = 4,
     .maxArguments = 4,
     .refusal = Refusal::kUsage,
     .usage = "setProjectInfo <from> <to> <label> <contents>",
     .run =
         [](Server& s, const CommandLine& c, const Numbers&) {
             // The row demands exactly four arguments, so the four fields are replaced together
             // and nothing of an earlier project is left among them.
             s.options.projectFrom = c.argument(1);
             s.options.projectTo = c.argument(2);
             s.options.projectLabel = c.argument(3);
             s.options.projectContents = c.argument(4);
         },
     .reply = ""},
    {.name = "setProtocol",
     .minArguments = 1,
     .maxArguments = 1,
     .numbers = "d",
     .refusal = Refusal::kUsage,
     .usage = "invalid",
     .anonymous = true,
     .run =
         [](Server& s, const CommandLine&, const Numbers& n) {
             // From protocol 2 on, the output lines of both programs are shown, as if
             // setShowCdrecord and setShowMkisofs had been sent. A later "setProtocol 1" lowers
             // the number but does not switch the lines off again.
             s.options.protocol = n[1];
             if (n[1] >= 2) s.showCdrecordLines = s.showMkisofsLines = true;
         },
     .reply = ""},
    {.name = "setRejectEmptyCD", .run = switchOn<&Options::rejectEmptyCD>, .reply = ""},
    {.name = "setRejectWithoutUserID", .run = switchOn<&Options::rejectWithoutUserID>, .reply = ""},
    {.name = "setRockRidge", .run = switchOn<&Options::RockRidge>, .reply = ""},
    {.name = "setShowCdrecord",
     .run = [](Server& s, const CommandLine&, const Numbers&) { s.showCdrecordLines = true; },
     .reply = ""},
    {.name = "setShowMkisofs",
     .run = [](Server& s, const CommandLine&, const Numbers&) { s.showMkisofsLines = true; },
     .reply = ""},
    {.name = "setSpeed",
     .minArguments = 1,
     .maxArguments = 1,
     .numbers = "d",
     .refusal = Refusal::kReply,
     .usage = "missing or invalid argument",
     .run = [](Server& s, const CommandLine&,
               const Numbers& n) { s.options.speed = std::min(n[1], Config::instance().maxSpeed); },
     .reply = ""},
    {.name = "setVerify",
     .run =
         [](Server& s, const CommandLine&, const Numbers&) {
             // This row answers for itself, because the outcome depends on the configuration.
             // Below 1 the client gets the error and options.verify keeps its value; the return is
             // needed, or the flag would be set and an ok would follow the error.
             if (Config::getActiveInt(keys::verify) < 1) {
                 s.error(String("not supported"));
                 return;
             }
             s.options.verify = 1;
             s.ok(String());
         }},
    {.name = "setVolumeID",
     .minArguments = 1,
     .maxArguments = 1,
     .refusal = Refusal::kUsage,
     .usage = "setVolumeID <ID>",
     .run = [](Server& s, const CommandLine& c,
               const Numbers&) { s.options.volumeID = Options::cutKey(c.argument(1).cString()); },
     .reply = ""},
    {.name = "setWaitForEmptyCD",
     .run =
         [](Server& s, const CommandLine&, const Numbers&) {
             // The key from an earlier setAcceptKey is dropped, so the two do not stand side by
             // side after this command. The order matters: a setAcceptKey sent afterwards stores a
             // key again and leaves waitForEmptyCD at 1.
             s.options.acceptKey = String();
             s.options.waitForEmptyCD = 1;
         },
     .reply = ""},
    {.name = "setWriteProtection",
     .minArguments = 1,
     .maxArguments = 1,
     .refusal = Refusal::kUsage,
     .usage = "setWriteProtection <key>",
     .run =
         [](Server& s, const CommandLine& c, const Numbers&) {
             // The key goes through the same cutKey as in setAcceptKey and setVolumeID, so one
             // text gives the same value in all three options. Cutting it differently in one row
             // alone would end that.
             s.options.writeProtection = Options::cutKey(c.argument(1).cString());
         },
     .reply = ""},
    {.name = "setWriter",
     .run = [](Server& s, const CommandLine& c,
               const Numbers&) { s.options.writer = c.has(1) ? c.argument(1) : String(); },
     .reply = ""},
};

// The span refers to the static array and copies nothing, so it and pointers to its rows stay
// valid while the program runs. It takes the length from the array, so a new row needs neither a
// count nor an end mark.
std::span<const Server::Command> Server::commandTable() {
    return kCommands;
}

// Compares the word with each name from the top of the table, without regard to letter case:
// "PUTFILE" finds putFile, while "put" finds nothing, as a name must match as a whole. The first
// match wins, so a second row whose name differs only in case would never be reached; apart from
// that, the order of the rows does not matter. The result points into the table and is not to be
// freed. It is null for an unknown word, which the caller has to test.
const Server::Command* Server::findCommand(const String& word) {
    for (const Command& row : commandTable()) {
        if (word.equalsIgnoreCase(row.name)) return &row;
    }
    return nullptr;
}
