// Tool detection and checks: the outside programs, their versions and options,
// and the rights the server needs on them and on the drives.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/Files.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "config/TextFile.h"
#include "config/ToolChecks.h"
#include "config/ToolProbe.h"
#include "log/Log.h"
#include "process/ToolText.h"
#include "process/ToolWords.h"

namespace {

using ToolText::skipBlanks;
using ToolText::startsWith;
using ToolText::wordAt;
using ToolText::wordsOf;

// The character set mkisofs arguments name after "-input-charset"; "" when
// they name none.
std::string inputCharsetOf(const char* args) {
    // An option that is the last word has no value and yields "?", which isUTF8Name refuses. For
    // example "-J -input-charset iso8859-1" yields "iso8859-1".
    std::vector<std::string> words = wordsOf(args);
    for (size_t i = 0; i < words.size(); i++)
        if (words[i] == "-input-charset") return i + 1 < words.size() ? words[i + 1] : "?";
    // Catches the option glued to other text, as in "-input-charset=utf-8". The character set is
    // then named but not read, and "?" makes testMkisofs turn UTF-8 names off.
    return std::strstr(args, "-input-charset") ? "?" : "";
}

bool isUTF8Name(const std::string& charset) {
    return strcasecmp(charset.c_str(), "utf-8") == 0 || strcasecmp(charset.c_str(), "utf8") == 0;
}

// Today's genisoimage takes UTF-8 names without saying so in its version:
// asked for a character set it does not know, it fails even on an empty tree.
bool takesUTF8Input() {
    String scratch = joinPath(Config::getActiveValue(keys::spoolDir), ".scratch/charset-XXXXXX");
    makeParentDirectories(scratch.cString());
    // mkdtemp writes the generated name over the X characters, so it needs a writable buffer of
    // its own. From here on directory, not scratch, holds the real path.
    std::string directory(scratch.cString());
    if (::mkdtemp(directory.data()) == nullptr) {
        serverLog.log(2, TMP.append("Config::testMkisofs(): cannot make ").append(scratch));
        return false;
    }
    // The new directory is the empty tree, and -print-size makes mkisofs work out a size instead
    // of writing an image. What counts is the exit result: an unknown character set makes it fail.
    Process process(Config::getToolPath("mkisofs"));
    process.addArg("-input-charset");
    process.addArg("utf-8");
    process.addArg("-print-size");
    process.addArg("-quiet");
    process.addArg(String(directory.c_str()));
    ProcessResult result;
    // runProbe throws on a timeout. Catching that here lets the directory be removed below and
    // keeps a failed probe from ending testMkisofs.
    try {
        result = runProbe(process, "mkisofs");
    } catch (const Exception& e) {
        serverLog.log(2, TMP.append("Config::testMkisofs(): ").append(e.message));
    }
    ::rmdir(directory.c_str());
    return result.succeeded();
}

// The first two words of a line joined by a blank.
String firstTwoWords(const char* line) {
    std::vector<std::string> words = wordsOf(line);
    // An empty line gives "" and a single word stands alone, without a trailing blank.
    String text(words.empty() ? "" : words[0].c_str());
    if (words.size() > 1) text.append(" ").append(std::string_view(words[1]));
    return text;
}

// mpg123 --longhelp: "Version 0.59r ..." of old releases, "\tversion 1.31.2; ..." today.
std::string readMpg123Version(const char* line) {
    const char* p = skipBlanks(line);
    if (!startsWith(p, "Version ") && !startsWith(p, "version ")) return "";
    // Both spellings are eight characters long with their blank, so one offset serves both.
    // "1.31.2;" then loses its semicolon and "1.31.2" is returned.
    std::string version = wordAt(skipBlanks(p + 8));
    while (!version.empty() && (version.back() == ';' || version.back() == ',')) version.pop_back();
    return version;
}

// ogg123 --version: a word, then text up to a colon whose last word is the
// version ("ogg123 1.0", "ogg123 from vorbis-tools 1.4.2").
std::string readOgg123Version(const char* line) {
    const char* p = line;
    while (std::isspace((unsigned char)*p)) p++;
    // An empty result tells decoderVersion to try the next line.
    if (wordAt(p).empty()) return "";
    p += wordAt(p).size();
    while (std::isspace((unsigned char)*p)) p++;
    // Without a colon the text runs to the end of the line.
    const char* end = std::strchr(p, ':');
    std::string text(p, end ? (size_t)(end - p) : std::strlen(p));
    while (!text.empty() && std::isspace((unsigned char)text.back())) text.pop_back();
    // After the first word, "from vorbis-tools 1.4.2" is left and its last word is "1.4.2". For
    // "ogg123 1.0" only "1.0" is left, which has no blank and is returned whole.
    size_t lastBlank = text.find_last_of(" \t");
    return lastBlank == std::string::npos ? text : text.substr(lastBlank + 1);
}

// sox -h: "sox: Version 12.17.9" of old releases, "sox:      SoX v14.4.2" today.
std::string readSoxVersion(const char* line) {
    const char* colon = std::strchr(line, ':');
    // Some text must stand before the colon. A line that fails this is passed over and
    // decoderVersion goes on to the next.
    if (!colon || colon == line) return "";
    const char* p = colon + 1;
    while (std::isspace((unsigned char)*p)) p++;
    if (startsWith(p, "Version")) {
        p += 7;
        while (std::isspace((unsigned char)*p)) p++;
        return wordAt(p);
    }
    // The "v" belongs to the prefix that is skipped, so "SoX v14.4.2" gives "14.4.2", the same
    // bare form as the old releases.
    if (startsWith(p, "SoX v")) return wordAt(p + 5);
    return "";
}

}  // namespace

// kinds is a set of ToolKind bits. Simulation skips the tests of rights and of the internal copy,
// but the tool itself must exist even then.
void ToolChecks::checkTool(const char* tool, int kinds) {
    bool simulation = Config::getActiveBoolean(keys::simulation);
    // The setting's name is built from the tool's, so "sox" with kInternalCopy looks up
    // "soxInternalPath". A tool given this bit needs a setting of that name.
    if (!simulation && (kinds & kInternalCopy))
        requireReadableTool(
            tool, Config::getActiveValue(TMP.append(tool).append("InternalPath").cString()));

    String path = withoutTrailingSlashes(Config::getToolPath(tool));
    if (!pathExists(path)) {
        // A path containing "sox" leads to the tool's own error page, others to the tool's entry
        // on the tools page.
        String help = path.indexOf("sox", 1) >= 0
                          ? TMP.append("/config/error/").append(tool).append(".html")
                          : TMP.append("/config/tools.html#").append(tool);
        throw Exception(TMP.append("The tool ")
                            .append(tool)
                            .append(" (")
                            .append(path)
                            .append(") does not exist"),
                        help);
    }
    // Without a change of user there are no run-as rights to test the tool against. kSetuidHelper
    // stays, and since the bits are cleared only here, the internal copy above has already been
    // tested.
    if (!config_.setuid) kinds &= ~(kInternalCopy | kRunAsUser);
    // The writing tools run with the run-as user's rights: the root gate hands
    // it the reserved drive, and the kernel lets whoever opened a drive for
    // writing send the writing commands.
    if (!simulation && (kinds & kSetuidHelper))
        checkSetuidRoot(path.cString());
    else if (!simulation && (kinds & (kInternalCopy | kRunAsUser)))
        checkRunAsTool(tool, path.cString(), kinds & kRunAsUser);
    serverLog.log(2, TMP.append(tool).append(" = ").append(path));
}

void ToolChecks::checkSetuidRoot(const char* path) {
    // stat follows symbolic links, so the owner and mode tested are those of the program itself.
    // The same holds in checkRunAsTool.
    struct stat status;
    if (::stat(path, &status) != 0) throw Exception(TMP.append("Cannot find ").append(path));
    // A server that runs as root needs no set-uid bit to start the program as root.
    if (config_.uid == 0) return;
    bool executable = ((status.st_mode & S_IXGRP) && (int32_t)status.st_gid == config_.gid) ||
                      (status.st_mode & S_IXOTH);
    // All three must hold: owner root, the set-uid bit, and execute permission through the run-as
    // group or for others. Mode 4750 with owner root and that group passes; mode 0755 fails for
    // lack of the set-uid bit.
    if (status.st_uid == 0 && (status.st_mode & S_ISUID) && executable) return;
    throw Exception(TMP.append("Cannot run ").append(path).append(" as root"),
                    TMP.append("Try\n<ul>\n<li>run<br>[chown root.")
                        .append(config_.groupName)
                        .append(" ")
                        .append(path)
                        .append("<br>\nchmod 4750 ")
                        .append(path)
                        .append("]</li></ul>"));
}

void ToolChecks::checkRunAsTool(const char* tool, const char* path, bool refuseSetuidRoot) {
    struct stat status;
    if (::stat(path, &status) != 0) throw Exception(TMP.append("Cannot find ").append(path));
    if (config_.uid == 0) return;
    // Asked for only with kRunAsUser. This comes before the execute test because a set-uid root
    // program may well be executable and would otherwise pass.
    if (refuseSetuidRoot && status.st_uid == 0 && (status.st_mode & S_ISUID))
        throw Exception(
            TMP.append("The tool ")
                .append(tool)
                .append(" (")
                .append(path)
                .append(") must not be set-uid root"),
            TMP.append("Try\n<ul>\n<li>run<br>[chmod u-s ").append(path).append("]</li></ul>"));
    // The kernel applies a single permission class, the first that matches, and does not fall back
    // to the next. A tool with mode 0655 owned by the run-as user is therefore refused, although
    // group and others may execute it.
    mode_t bit = (int32_t)status.st_uid == config_.uid   ? S_IXUSR
                 : (int32_t)status.st_gid == config_.gid ? S_IXGRP
                                                         : S_IXOTH;
    if (status.st_mode & bit) return;
    throw Exception(
        TMP.append("The user \"")
            .append(config_.userName)
            .append("\" cannot run the tool ")
            .append(tool)
            .append(" (")
            .append(path)
            .append(")"),
        TMP.append("Try\n<ul>\n<li>run<br>[chmod 755 ").append(path).append("]</li></ul>"));
}

// name appears only in the message; the test is on path alone.
void ToolChecks::checkFileAccess(const char* name, const char* path) {
    if (config_.readableAndWritable(path)) return;
    throw Exception(TMP.append("The user \"")
                        .append(config_.userName)
                        .append("\" cannot read and/or write the ")
                        .append(name)
                        .append(" \"")
                        .append(path)
                        .append("\""),
                    TMP.append("Try\n<ul>\n<li>run<br>[chown ")
                        .append(config_.userName)
                        .append(" ")
                        .append(path)
                        .append("]</li></ul>"));
}

void ToolChecks::checkCdrecordVersion() {
    Process process(Config::getToolPath("cdrecord"));
    process.addArg(String(CdrecordWords::version));
    bool found = false;
    // Stays in place when no line matches, so the configuration and the log still get a text.
    String version("unknown cdrecord");
    ProcessResult result = runProbe(process, "cdrecord", [&](const char* line) {
        // The first match wins. Returning early only ignores the later lines, which runProbe still
        // reads to the end.
        if (found) return;
        // Today's cdrecord names itself on a line of its own before the copyright lines.
        if (startsWith(line, "Wodim ") ||
            (*line && std::strstr(line + 1, CdrecordWords::copyright))) {
            version = firstTwoWords(line);
            found = true;
        }
    });
    // Stored before the tests below, so the version is known even when one of them throws.
    config_.cdrecordVersion = version;
    serverLog.log(2, TMP.append("cdrecord: ").append(version));
    if (!Config::getActiveBoolean(keys::simulation)) checkForResMgrPatch("cdrecord");
    // Only the first two words of the version line are searched for the DVD mark. The refusal
    // needs a successful run and is lifted by the tryPatchedCdrecord setting.
    if (result.succeeded() && !Config::getActiveBoolean(keys::tryPatchedCdrecord) &&
        (version.indexOf(CdrecordWords::dvd) >= 0 || version.indexOf("dvd") >= 0))
        throw Exception(String("no original cdrecord"),
                        String("/config/error/noOriginalCdrecord.html"));
}

void ToolChecks::checkForResMgrPatch(const char* tool) {
    String path(Config::getToolPath(tool));
    serverLog.log(3, TMP.append("Config::checkForResMgrPatch ").append(path));
    // The program file is searched as raw bytes, without running it. std::string keeps its length
    // apart from its content, so zero bytes do not end the search.
    std::optional<std::string> bytes = readWholeFile(path.cString());
    if (!bytes)
        throw Exception(
            TMP.append("Cannot read ").append(tool).append(" (").append(path).append(")"),
            TMP.append("/config/error/").append(tool).append(".html"));
    if (bytes->find("resmgr") != std::string::npos)
        throw Exception(TMP.append(path).append(" with resmgr patch"),
                        String("/config/error/resmgrPatch.html"));
}

void ToolChecks::checkCdrecordOptions() {
    ConfigItem* wantsTAO = config_.findConfigItem(keys::cdrecordWantsTAO);
    ConfigItem* gracetime = config_.findConfigItem(keys::gracetime);
    // Reset first, so that a "true" from an earlier check does not outlive a change of the
    // program. gracetime is set only if the help text lists its option.
    wantsTAO->setFileValueFromText("false");
    Process process(Config::getToolPath("cdrecord"));
    process.addArg(String(CdrecordWords::help));
    // The exit result is ignored; only the lines of the help text count.
    runProbe(process, "cdrecord", [&](const char* line) {
        if (std::strstr(line, CdrecordWords::gracetimeOption)) gracetime->setFileValueFromText("2");
        if (std::strstr(line, CdrecordWords::taoOption)) wantsTAO->setFileValueFromText("true");
    });
}

void ToolChecks::checkGrowisofsVersion() {
    Process process(Config::getToolPath("growisofs"));
    process.addArg("-version");
    bool firstLine = true;
    bool announced = false;  // "growisofs by", the form of later releases
    std::string text;
    bool found = false;
    runProbe(process, "growisofs", [&](const char* line) {
        // The flag is cleared before any return, so the short form "growisofs 5.10" is accepted on
        // the very first line only.
        bool first = firstLine;
        firstLine = false;
        if (found) return;
        if (first && startsWith(line, "growisofs ")) {
            text = line + 10;
            found = true;
            return;
        }
        // Set before the version is looked for, so both may stand on one line. A line with
        // "growisofs by" and "version 7.1," leaves "7.1," in text.
        if (std::strstr(line, "growisofs by")) announced = true;
        const char* version = std::strstr(line, "version ");
        if (announced && version) {
            text = version + 8;
            found = true;
        }
    });
    int major = 0;
    int minor = 0;
    // Both numbers are required, because the age test below compares them.
    if (!found || std::sscanf(text.c_str(), "%d.%d", &major, &minor) != 2)
        throw Exception("Unexpected output of \"growisofs -version\"");
    // Cuts "7.1," to "7.1". Without a comma find returns npos and substr keeps the whole text.
    config_.growisofsVersion = String(text.substr(0, text.find(',')).c_str());
    serverLog.log(2, TMP.append("growisofs: ").append(config_.growisofsVersion));
    // The parts are compared as whole numbers, not as a decimal: 5.9 is refused because 9 is less
    // than 10, while 5.10 and 7.1 pass.
    if (major < 5 || (major == 5 && minor < 10))
        throw Exception(
            TMP.append("growisofs ").append(major).append(".").append(minor).append(" is to old"),
            String("/config/error/dvd+rw-tools.html"));
}

void ToolChecks::testMkisofs() {
    Process process(Config::getToolPath("mkisofs"));
    process.addArg("-version");
    bool found = false;
    bool fake = false;  // genisoimage first names itself mkisofs for older front ends
    String first;
    ProcessResult result = runProbe(process, "mkisofs", [&](const char* line) {
        // A line about the settings file may come before the version and must not be taken for it.
        if (std::strstr(line, ".mkisofsrc")) return;
        serverLog.log(3, TMP.append("Config::testMkisofs(): ").append(line));
        if (found) return;
        if (std::strstr(line, "is not what you see here")) fake = true;
        // Lines are dropped up to and including the one with "this program is:", which may be the
        // line that set fake. The next line then names the real program and becomes first.
        if (fake) {
            fake = !std::strstr(line, "this program is:");
            return;
        }
        first = line;
        found = true;
    });
    // Here the exit result counts, unlike in checkCdrecordVersion, where a failed run still leaves
    // a version text.
    if (!result.succeeded()) throw Exception("Error running mkisofs -version");
    if (!found) throw Exception("Cannot run mkisofs");
    std::vector<std::string> words = wordsOf(first.cString());
    if (words.size() < 2) throw Exception("Cannot get the version of mkisofs");
    config_.mkisofsVersion = firstTwoWords(first.cString());
    // The probe starts a second process, so it runs only when the version word does not already
    // mention UTF-8.
    bool utf8 = words[1].find("UTF-8") != std::string::npos || takesUTF8Input();
    // A character set the administrator names is the one the names must come in.
    std::string named = inputCharsetOf(Config::getActiveValue(keys::mkisofsArgs).cString());
    // Overrides the detection both ways: "utf8" turns the names on even if the probe failed, while
    // "iso8859-1" or "?" turns them off.
    if (!named.empty()) utf8 = isUTF8Name(named);
    config_.mkisofsWithUTF8 = utf8;
    serverLog.log(
        3, TMP.append("Config::testMkisofs(): UTF-8 names ").append(utf8 ? "on" : "off"));
}

namespace {

// Runs a decoder with its version argument: the first version that read finds
// in a line; without one the decoder cannot be run.
String decoderVersion(const char* tool, TextKey pathKey, const char* argument,
                      std::string (*read)(const char*)) {
    String path(Config::getActiveValue(pathKey));
    Process process(path);
    process.addArg(String(argument));
    std::string version;
    // The exit result is not looked at, so a decoder that prints its help and then fails still
    // counts as long as a version was read.
    runProbe(process, tool, [&](const char* line) {
        // Once a version is found, read is no longer called, so later lines cannot replace it.
        if (version.empty()) version = read(line);
    });
    if (version.empty())
        throw Exception(
            TMP.append("Cannot run ").append(tool).append(" (").append(path).append(")"),
            TMP.append("/config/error/").append(tool).append(".html"));
    serverLog.log(2, TMP.append(tool).append(": ").append(std::string_view(version)));
    return String(version.c_str());
}

}  // namespace

void ToolChecks::checkMpg123Version() {
    // If decoderVersion throws, the assignment does not happen and the field keeps its earlier
    // value.
    config_.mpg123Version =
        decoderVersion("mpg123", keys::mpg123Path, "--longhelp", readMpg123Version);
}

void ToolChecks::checkOgg123Version() {
    config_.ogg123Version =
        decoderVersion("ogg123", keys::ogg123Path, "--version", readOgg123Version);
    // Refuses the release candidates: "1.0rc3" matches, while "1.0" and "1.4.2" do not.
    if (config_.ogg123Version.startsWith("1.0rc"))
        throw Exception(TMP.append("ogg123 ")
                            .append(config_.ogg123Version)
                            .append(" does not work with Zendrite. Get 1.0!"),
                        String("/config/error/ogg123.html"));
}

void ToolChecks::checkSoxVersion() {
    config_.soxVersion = decoderVersion("sox", keys::soxPath, "-h", readSoxVersion);
}

void ToolChecks::checkRawDevices() {
    if (Config::getActiveBoolean(keys::simulation)) return;
    for (int i = 0; i < config_.writerCount; i++) {
        String path(config_.drives[i].rawDevice);
        if (!pathExists(path))
            throw Exception(TMP.append("The raw device ").append(path).append(" does not exist!"));
        // Must come before the access test, since the root gate may first have to make the device
        // usable. prepareDevice only logs a failing gate, so the test below is what stops the
        // check.
        config_.prepareDevice(path);
        // The first device that fails ends the loop with an exception, and the drives after it are
        // not prepared.
        if (config_.readableAndWritable(path.cString())) continue;
        throw Exception(
            TMP.append("Cannot read and/or write the raw device ").append(path).append("!"),
            TMP.append("Try\n")
                .append("<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" width=\"100%\">"
                        "<tr><td><pre>")
                .append("$ chown ")
                .append(config_.userName)
                .append(" ")
                .append(path)
                .append("\n$ chmod u+rw ")
                .append(path)
                .append("</pre></td></tr></table>"));
    }
}

void Config::prepareDevice(const String& devicePath) {
    if (getActiveBoolean(keys::simulation)) return;
    String path = withoutTrailingSlashes(devicePath);
    // Only logged here, whereas checkRawDevices refuses a missing device itself before calling.
    if (!pathExists(path)) {
        serverLog.log(1, TMP.append("FIXME: ").append(path).append(" does not exist"));
        return;
    }
    if (!readableAndWritable(path.cString()))
        serverLog.log(3, TMP.append("Owner of ").append(path).append(" changed"));
    // A failing root gate does not stop anything; the device's next use reports it.
    try {
        Process gate(getActiveValue(keys::rootGatePath));
        // The gate gets the path without trailing slashes and the run-as user's uid.
        RootGateWords::addPrepareDevice(gate, path, uid);
        // The gate's exit result is dropped; only an exception from the run, such as a timeout, is
        // logged below.
        runProbe(gate, "RUDizirIvav");
    } catch (const Exception& e) {
        serverLog.log(
            1, TMP.append("Config::prepareDevice ").append(path).append(": ").append(e.message));
    }
}
