/*
 * Holds the configuration items as a macro that takes another macro, ROW, and applies it to every
 * row. Each user supplies a ROW that picks the columns it needs: this header makes one typed key
 * constant per row, and the catalogue source makes the descriptor array. Because both come from
 * the same rows, a new item gets its key and its descriptor from one added row. The key constants
 * carry the value type in their C++ type and the file's key text as their only data, so code that
 * takes a key can tell Boolean, Integer and Text items apart at compile time.
 */
#pragma once

// The catalogue of configuration items: one row per item. Everything else about
// an item (the key constant of keys::, its default, what a reading or a save does
// with it, its line in the summary, the Config field that keeps a copy of its
// active value) is made from its row.
//
// ROW(identifier, key, type, default, flags, summary, copy)
//   type     Boolean, Integer or Text
//   default  on, off, number(n), text("..."), fromEnvironment(variable, fallback),
//            binTool(name), internalTool(name), inConfigDir(name), linux26
//   flags    0 or kNeverSaved, kEditorOnly, kAutoIsDefault (ItemFlag)
//   summary  noSummary, or summary/summaryTool/summaryToolWithDVD(section, line)
//   copy     noCopy, or the Config field refreshed from the active value
#define ORV_CONFIG_CATALOGUE(ROW)                                                                  \
    ROW(anonymousUse, "anonymousUse", Boolean, on, 0, summary(7, 1), noCopy)                       \
    ROW(askForProjectInfo, "askForProjectInfo", Boolean, off, 0, noSummary, noCopy)                \
    ROW(ATAPIRawDeviceSupport, "ATAPIRawDeviceSupport", Boolean, linux26, 0, noSummary, noCopy)    \
    ROW(audioCDSupport, "audioCDSupport", Boolean, on, 0, summary(1, 1), noCopy)                   \
    ROW(binDir, "binDir", Text, fromEnvironment("BINDIR", "/usr/bin"), 0, noSummary, noCopy)       \
    ROW(burnProof, "burnProof", Boolean, off, 0, noSummary, noCopy)                                \
    ROW(CalyxenDir, "CalyxenDir", Text, text("Calyxen"), 0, noSummary, noCopy)                     \
    ROW(cdrdao, "cdrdao", Boolean, off, 0, summary(1, 2), noCopy)                                  \
    ROW(cdrdaoArgs, "cdrdaoArgs", Text,                                                            \
        text("--on-the-fly --source-driver generic-mmc-raw --driver generic-mmc"), 0, noSummary,   \
        noCopy)                                                                                    \
    ROW(cdrdaoInternalPath, "cdrdaoInternalPath", Text, internalTool("cdrdao"), 0, noSummary,      \
        noCopy)                                                                                    \
    ROW(cdrdaoPath, "cdrdaoPath", Text, binTool("cdrdao"), 0, summaryTool(6, 1), noCopy)           \
    ROW(cdrdaoSimulationPath, "cdrdaoSimulationPath", Text, binTool("cdrdao-dummy"), 0, noSummary, \
        noCopy)                                                                                    \
    ROW(cdrecordArgs, "cdrecordArgs", Text, text(""), 0, summary(7, 2), noCopy)                    \
    ROW(cdrecordInternalPath, "cdrecordInternalPath", Text, internalTool("cdrecord"), 0,           \
        noSummary, noCopy)                                                                         \
    ROW(cdrecordPath, "cdrecordPath", Text, binTool("cdrecord"), 0, summaryTool(6, 2), noCopy)     \
    ROW(cdrecordSimulationPath, "cdrecordSimulationPath", Text, binTool("cdrecord-dummy"), 0,      \
        noSummary, noCopy)                                                                         \
    ROW(cdrecordWantsTAO, "cdrecordWantsTAO", Boolean, off, kNeverSaved, noSummary, noCopy)        \
    ROW(copySupport, "copySupport", Boolean, on, 0, summary(1, 3), noCopy)                         \
    ROW(CSSFile, "CSSFile", Text, text("/default.css"), 0, noSummary, noCopy)                      \
    ROW(debug, "debug", Text, text(""), 0, summary(7, 3), &Config::debugTopics)                    \
    ROW(defaultFilesDir, "defaultFilesDir", Text, inConfigDir("default_files"), 0, summary(7, 4),  \
        noCopy)                                                                                    \
    ROW(defaultSpeed, "defaultSpeed", Integer, number(8), 0, summary(5, 1), noCopy)                \
    ROW(defaultSpeedAudio, "defaultSpeedAudio", Integer, number(4), 0, noSummary, noCopy)          \
    ROW(defaultSpeedCDRW, "defaultSpeedCD-RW", Integer, number(4), 0, noSummary, noCopy)           \
    ROW(devices, "devices", Text, text("auto"), 0, noSummary, noCopy)                              \
    ROW(dvdRwFormatPath, "dvd+rw-formatPath", Text, binTool("dvd+rw-format"), 0,                   \
        summaryToolWithDVD(6, 3), noCopy)                                                          \
    ROW(dvdRwFormatSimulationPath, "dvd+rw-formatSimulationPath", Text,                            \
        binTool("dvd+rw-format-dummy"), 0, noSummary, noCopy)                                      \
    ROW(dvdRwMediainfoPath, "dvd+rw-mediainfoPath", Text, binTool("dvd+rw-mediainfo"), 0,          \
        summaryToolWithDVD(6, 4), noCopy)                                                          \
    ROW(dvdRwMediainfoSimulationPath, "dvd+rw-mediainfoSimulationPath", Text,                      \
        binTool("dvd+rw-mediainfo-dummy"), 0, noSummary, noCopy)                                   \
    ROW(DVDSupport, "DVDSupport", Boolean, on, 0, noSummary, noCopy)                               \
    ROW(ejectOnDone, "ejectOnDone", Boolean, on, 0, summary(7, 5), noCopy)                         \
    ROW(ejectOnReservation, "ejectOnReservation", Boolean, on, 0, summary(7, 6), noCopy)           \
    ROW(exportArchive, "exportArchive", Boolean, on, 0, noSummary, noCopy)                         \
    ROW(exportDir, "exportDir", Text, fromEnvironment("EXPORTDIR", "/var/ORVserver/export"), 0,    \
        summary(3, 1), noCopy)                                                                     \
    ROW(exportOnly, "exportOnly", Boolean, off, 0, noSummary, noCopy)                              \
    ROW(featureCalculateMD5, "feature.calculateMD5", Integer, number(2), 0, noSummary, noCopy)     \
    ROW(gracetime, "gracetime", Integer, number(9), kNeverSaved, noSummary, noCopy)                \
    ROW(growisofsPath, "growisofsPath", Text, binTool("growisofs"), 0, summaryToolWithDVD(6, 5),   \
        noCopy)                                                                                    \
    ROW(growisofsSimulationPath, "growisofsSimulationPath", Text, binTool("growisofs-dummy"), 0,   \
        noSummary, noCopy)                                                                         \
    ROW(historyLength, "historyLength", Integer, number(10), 0, noSummary, noCopy)                 \
    ROW(httpDir, "httpDir", Text, fromEnvironment("HTTPDIR", "/var/ORVserver/http"), 0, noSummary, \
        noCopy)                                                                                    \
    ROW(imageOnTheFly, "imageOnTheFly", Boolean, on, 0, summary(1, 4), &Config::imageOnTheFly)     \
    ROW(importImageSupport, "importImageSupport", Boolean, off, 0, noSummary, noCopy)              \
    ROW(logDir, "logDir", Text, fromEnvironment("LOGDIR", "/var/log/ORVserver"), 0, summary(3, 2), \
        noCopy)                                                                                    \
    ROW(logLevel, "logLevel", Integer, number(1), 0, summary(7, 8), &Config::logLevel)             \
    ROW(logoURL, "logoURL", Text, text("http://@SERVER@:@PORT@/penguin.png"), 0, summary(7, 9),    \
        noCopy)                                                                                    \
    ROW(mailPath, "mailPath", Text, text("/usr/bin/mail"), 0, noSummary, noCopy)                   \
    ROW(managedAccounts, "managedAccounts", Boolean, off, 0, noSummary, noCopy)                    \
    ROW(maxAnonymousSessionsPerPeer, "maxAnonymousSessionsPerPeer", Integer, number(1), 0,         \
        noSummary, noCopy)                                                                         \
    ROW(maxClientsPerPeer, "maxClientsPerPeer", Integer, number(4), 0, noSummary, noCopy)          \
    ROW(maxConnectionsPerPeer, "maxConnectionsPerPeer", Integer, number(32), 0, noSummary, noCopy) \
    ROW(maxIdleMinutes, "maxIdleMinutes", Integer, number(10), 0, noSummary, noCopy)               \
    ROW(maxMBytesInSpoolDir, "maxMBytesInSpoolDir", Integer, number(4000), 0, summary(4, 1),       \
        &Config::maxMBytesInSpoolDir)                                                              \
    ROW(maxMBytesPerSession, "maxMBytesPerSession", Integer, number(800), 0, summary(4, 2),        \
        &Config::maxMBytesPerSession)                                                              \
    ROW(maxOpenConnections, "maxOpenConnections", Integer, number(10), 0, summary(2, 5), noCopy)   \
    ROW(maxOpenSessions, "maxOpenSessions", Integer, number(3), kAutoIsDefault, summary(4, 3),     \
        noCopy)                                                                                    \
    ROW(mkisofsArgs, "mkisofsArgs", Text, text("-disable-deep-relocation"), 0, summary(7, 11),     \
        noCopy)                                                                                    \
    ROW(mkisofsInternalPath, "mkisofsInternalPath", Text, internalTool("mkisofs"), 0, noSummary,   \
        noCopy)                                                                                    \
    ROW(mkisofsPath, "mkisofsPath", Text, binTool("mkisofs"), 0, summaryTool(6, 6), noCopy)        \
    ROW(MP3decoding, "MP3decoding", Boolean, off, 0, summary(1, 6), noCopy)                        \
    ROW(mpg123Args, "mpg123Args", Text, text("-q -r 44100 -s --stereo -"), 0, noSummary, noCopy)   \
    ROW(mpg123Path, "mpg123Path", Text, binTool("mpg123"), 0, summary(6, 7), noCopy)               \
    ROW(ogg123Path, "ogg123Path", Text, binTool("ogg123"), 0, summary(6, 8), noCopy)               \
    ROW(oggDecoding, "oggDecoding", Boolean, off, 0, noSummary, noCopy)                            \
    ROW(overburnSupport, "overburnSupport", Boolean, off, 0, noSummary, noCopy)                    \
    ROW(overburnSupportArgs, "overburnSupportArgs", Text, text("-dao -overburn"), 0, noSummary,    \
        noCopy)                                                                                    \
    ROW(PAM, "PAM", Boolean, off, 0, noSummary, noCopy)                                            \
    ROW(password, "password", Text, text(""), kEditorOnly, noSummary, noCopy)                      \
    ROW(plainConfigPosts, "plainConfigPosts", Boolean, on, 0, noSummary, noCopy)                   \
    ROW(portNo, "portNo", Integer, number(12411), 0, summary(2, 3), noCopy)                        \
    ROW(projectsDir, "projectsDir", Text,                                                          \
        fromEnvironment("PROJECTSDIR", "/var/ORVserver/projects"), 0, summary(3, 3), noCopy)       \
    ROW(readcdInternalPath, "readcdInternalPath", Text, internalTool("readcd"), 0, noSummary,      \
        noCopy)                                                                                    \
    ROW(readcdPath, "readcdPath", Text, binTool("readcd"), 0, summaryTool(6, 9), noCopy)           \
    ROW(reservedMBytes, "reservedMBytes", Integer, number(100), 0, summary(4, 4),                  \
        &Config::reservedMBytes)                                                                   \
    ROW(rootGatePath, "rootGatePath", Text, binTool("RUDizirIvav"), 0, noSummary, noCopy)          \
    ROW(saveImageAs, "saveImageAs", Boolean, on, 0, noSummary, noCopy)                             \
    ROW(showUsers, "showUsers", Boolean, on, 0, summary(7, 14), noCopy)                            \
    ROW(simulation, "simulation", Boolean, off, 0, summary(1, 7), noCopy)                          \
    ROW(soxPath, "soxPath", Text, binTool("sox"), 0, summary(6, 10), noCopy)                       \
    ROW(spoolDir, "spoolDir", Text, fromEnvironment("SPOOLDIR", "/var/spool/ORVserver"), 0,        \
        summary(3, 4), noCopy)                                                                     \
    ROW(SSL, "SSL", Boolean, on, 0, noSummary, noCopy)                                             \
    ROW(supportForm, "supportForm", Boolean, on, 0, noSummary, &Config::supportForm)               \
    ROW(transferLimitMB, "transferLimitMB", Integer, number(5000), 0, noSummary, noCopy)           \
    ROW(tryPatchedCdrecord, "tryPatchedCdrecord", Boolean, off, 0, noSummary, noCopy)              \
    ROW(useBurnFree, "useBurnFree", Boolean, on, 0, summary(5, 3), noCopy)                         \
    ROW(useUTF8, "useUTF8", Boolean, off, 0, summaryOf(1, 8, detectedUTF8), noCopy)                \
    ROW(verify, "verify", Integer, number(2), 0, summary(1, 9), noCopy)                            \
    ROW(verifyPath, "verifyPath", Text, binTool("ORVverify"), 0, noSummary, noCopy)                \
    ROW(verifySimulationPath, "verifySimulationPath", Text, binTool("ORVverify-dummy"), 0,         \
        noSummary, noCopy)                                                                         \
    ROW(waitForCD, "waitForCD", Integer, number(10), 0, summary(7, 15), noCopy)                    \
    ROW(writeProtection, "writeProtection", Boolean, on, 0, noSummary, noCopy)

// The enumerators are spelt exactly like the words in the type column, since the expansions put
// ItemType:: in front of that word. Renaming one means changing the column in its rows too. There
// is no separate type for paths or lists: binDir and devices are both Text, and whatever structure
// their value has is not known to the type. The type must also agree with the default column,
// which the catalogue source checks while compiling.
enum class ItemType { Boolean, Integer, Text };

// The key of a catalogue item, typed by the item's value class: a key of the
// wrong type, or a misspelt one, does not compile.
template <ItemType Type>
struct ConfigKey {
    // The key as it is spelt in the configuration file, which can differ from the identifier:
    // "dvd+rw-formatPath" and "feature.calculateMD5" are no C++ names, so their constants are
    // dvdRwFormatPath and featureCalculateMD5. For the constants of keys:: it points to a string
    // literal, so a key can be copied and kept without owning anything. Type is not stored as
    // data; it only makes ConfigKey<ItemType::Integer> and ConfigKey<ItemType::Text> unrelated
    // types with no conversion between them, which is what stops a key of the wrong type.
    const char* name;
};
using BooleanKey = ConfigKey<ItemType::Boolean>;
using IntegerKey = ConfigKey<ItemType::Integer>;
using TextKey = ConfigKey<ItemType::Text>;

namespace keys {
// Uses the first three columns and lets the variadic part swallow default, flags, summary and
// copy. Those words are thrown away before the compiler sees them, so this header needs neither
// Config nor helpers such as number and summaryTool, and it includes nothing. The portNo row
// becomes inline constexpr ConfigKey<ItemType::Integer> portNo{"portNo"}; and so has the type
// IntegerKey. With inline, the many sources that include this header share one constant instead of
// each having its own.
#define ORV_CONFIG_KEY(identifier, key, type, ...) \
    inline constexpr ConfigKey<ItemType::type> identifier{key};
// No semicolon follows, because each expanded row ends with its own. The namespace keeps short
// names such as debug, password, verify and SSL from clashing with other declarations. Two rows
// with the same identifier fail here as a redefinition, but two identifiers with the same key text
// compile, so the text has to be kept unique by hand. Removing a row removes its constant, and the
// compiler then points to each place that still uses it.
ORV_CONFIG_CATALOGUE(ORV_CONFIG_KEY)
#undef ORV_CONFIG_KEY
}  // namespace keys
