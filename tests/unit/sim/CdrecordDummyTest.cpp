/*
 * Runs cdrecord-dummy on virtual writers and checks its printed phrases, its exit status and the
 * files that hold the discs' contents. The fixture puts a blank CD-R into writer 1, and tests that
 * need writer 2 insert a disc there themselves. Most of them build an ISO image from a small file
 * tree, burn it and read it back from the disc file. What a burn leaves on a disc decides how the
 * next call is answered, so the order of calls within a test matters.
 */
#include <cstdio>

#include "fixtures/sim/VirtualWriters.h"

using simtest::noise;
using simtest::readFile;

namespace {

class CdrecordDummyTest : public VirtualWriters {
  protected:
    void SetUp() override {
        setUp({"-n", "2"});
        insert(1, "CD-R");
    }
    // The file of 3 << 20 bytes makes up nearly the whole image, which gives the "3 of    3 MB" in
    // the expected progress line.
    std::string dataTree() const {
        return tree("data", {{"a.txt", "hello\n"}, {"sub/b.bin", noise(3 << 20, 1)}});
    }
};

TEST_F(CdrecordDummyTest, DataImageReadsBackIdentical) {
    std::string iso = image(dataTree(), "one.iso");
    simtest::Result r = burn(1, {"padsize=64s", iso});
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* phrase :
         {"Track 01: data ", "Blocks total: 359847 Blocks current: 359847 Blocks remaining: ",
          "Starting to write CD/DVD at speed", "for multi session.", "Last chance to quit",
          "Track 01:    3 of    3 MB written (fifo 100%)", "Fixating...", "Fixating time:"})
        EXPECT_TRUE(contains(r.output, phrase)) << phrase << "\n" << r.output;

    std::string written = readFile(disc(1)), original = readFile(iso);
    // padsize=64s adds 64 sectors of 2048 bytes, so exactly 131072 zero bytes must follow the
    // image.
    ASSERT_EQ(written.size(), original.size() + 64 * 2048);
    EXPECT_EQ(written.substr(0, original.size()), original);
    EXPECT_EQ(written.substr(original.size()), std::string(64 * 2048, '\0'));
    std::string files = isoFiles(disc(1));
    EXPECT_TRUE(contains(files, "/a.txt")) << files;
    EXPECT_TRUE(contains(files, "/sub/b.bin")) << files;
}

TEST_F(CdrecordDummyTest, SecondSessionIsAppended) {
    ASSERT_EQ(burn(1, {image(dataTree(), "one.iso")}).status, 0);
    simtest::Result ms = tool("cdrecord-dummy", {"dev=1,0,0", "-msinfo"});
    ASSERT_EQ(ms.status, 0) << ms.output;
    long long last = -1, next = -1;
    // The pair is the start of the last session, 0 on a disc with one session, and the address
    // where the next one will begin.
    ASSERT_EQ(sscanf(ms.output.c_str(), "%lld,%lld", &last, &next), 2) << ms.output;
    EXPECT_EQ(last, 0);
    EXPECT_GT(next, 0);

    std::string second = tree("second", {{"c.txt", "appended\n"}});
    // The new image must be made for its place on the disc: -C passes the address pair, without
    // its line feed, and -M names the disc whose files are merged into the new directory.
    std::string iso2 =
        image(second, "two.iso", {"-C", ms.output.substr(0, ms.output.find('\n')), "-M", disc(1)});
    simtest::Result r = burn(1, {iso2});
    ASSERT_EQ(r.status, 0) << r.output;

    simtest::Result toc = tool("cdrecord-dummy", {"dev=1,0,0", "-toc"});
    EXPECT_TRUE(contains(toc.output, "Driver flags   : MMC-3 SWABAUDIO BURNFREE"));
    std::vector<long long> starts;
    for (const std::string& l : simtest::lines(toc.output)) {
        int track;
        long long lba;
        // A line whose track is not a number does not match and adds no start.
        if (sscanf(l.c_str(), "track: %d lba: %lld", &track, &lba) == 2) starts.push_back(lba);
    }
    EXPECT_EQ(starts, (std::vector<long long>{0, next})) << toc.output;
    // Addresses count sectors of 2048 bytes, so the second image begins at byte next * 2048 of the
    // disc file.
    EXPECT_EQ(readFile(disc(1)).substr(next * 2048), readFile(iso2));

    // Read from the start, the disc shows the first session's directory without c.txt; read from
    // next, it shows the merged one with the files of both sessions.
    std::string first = isoFiles(disc(1)), merged = isoFiles(disc(1), next);
    EXPECT_FALSE(contains(first, "/c.txt"));
    for (const char* f : {"/a.txt", "/sub/b.bin", "/c.txt"})
        EXPECT_TRUE(contains(merged, f)) << merged;
}

TEST_F(CdrecordDummyTest, ClosedDiscTakesNoFurtherSession) {
    // The false closes the disc; without it the disc stays open, as the test of the second session
    // relies on.
    ASSERT_EQ(burn(1, {image(dataTree(), "one.iso")}, false).status, 0);
    EXPECT_TRUE(contains(show(1), "closed=yes"));
    simtest::Result again = burn(1, {dir / "one.iso"});
    EXPECT_NE(again.status, 0);
    EXPECT_TRUE(contains(again.output, "Cannot read first writable address")) << again.output;
}

TEST_F(CdrecordDummyTest, CopyReadsTheSourceWriter) {
    insert(2, "CD-R");
    std::string iso = image(dataTree(), "one.iso");
    ASSERT_EQ(burn(2, {"padsize=64s", iso}).status, 0);
    // With -isosize the length comes from the ISO volume itself and not from the size of the disc
    // file, which is longer by the 64 sectors of padding.
    simtest::Result r =
        tool("cdrecord-dummy", {"dev=1,0,0", "gracetime=2", "-v", "-isosize", disc(2)});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(readFile(disc(1)), readFile(iso));  // the volume, without the padding
}

TEST_F(CdrecordDummyTest, DummyWriteChangesNothing) {
    simtest::Result r = burn(1, {"-dummy", image(dataTree(), "one.iso")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "in dummy TAO mode"));
    EXPECT_EQ(readFile(disc(1)), "");
    EXPECT_TRUE(contains(show(1), "blank=yes"));
}

TEST_F(CdrecordDummyTest, AudioTrackIsWrittenAsCDDASectors) {
    // An audio sector holds 2352 bytes, so this is exactly 300 sectors. With no partial sector at
    // the end, -pad has nothing to add and the disc can be compared with the samples byte for
    // byte.
    std::string samples = noise(2352 * 300, 7);
    std::string wav = dir / "track01.wav";
    simtest::writeFile(dir / "raw.pcm", samples);
    simtest::Result sox = simtest::run({"sox", "-t", "raw", "-r", "44100", "-b", "16", "-c", "2",
                                        "-e", "signed-integer", "-L", dir / "raw.pcm", wav});
    ASSERT_EQ(sox.status, 0) << sox.output;
    simtest::Result r = tool("cdrecord-dummy", {"dev=1,0,0", "gracetime=2", "-v", "-pad", wav});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "Track 01: audio ")) << r.output;
    // The disc holds the bare samples, so the WAV header written by sox must not appear on it.
    EXPECT_EQ(readFile(disc(1)), samples);
}

TEST_F(CdrecordDummyTest, BlankingErasesOnlyRewritableMedia) {
    ASSERT_EQ(burn(1, {image(dataTree(), "one.iso")}).status, 0);
    simtest::Result cdr = tool("cdrecord-dummy", {"dev=1,0,0", "blank=fast", "gracetime=2", "-v"});
    EXPECT_NE(cdr.status, 0);
    EXPECT_TRUE(contains(cdr.output, "Cannot blank disk, aborting.")) << cdr.output;

    // Reuses the image built for the CD-R; only the kind of disc differs from the refused attempt
    // above.
    insert(2, "CD-RW");
    ASSERT_EQ(burn(2, {dir / "one.iso"}).status, 0);
    simtest::Result rw = tool("cdrecord-dummy", {"dev=1,1,0", "blank=fast", "gracetime=2", "-v"});
    ASSERT_EQ(rw.status, 0) << rw.output;
    EXPECT_TRUE(contains(show(2), "blank=yes"));
    EXPECT_EQ(readFile(disc(2)), "");
    EXPECT_TRUE(contains(tool("cdrecord-dummy", {"dev=1,1,0", "-atip"}).output, "Is erasable"));
}

struct FaultCase {
    const char* kind;
    const char* phrase;  // what a real cdrecord prints for it
};

// Lets GoogleTest print the case by its kind in messages instead of dumping the bytes of the
// struct.
std::ostream& operator<<(std::ostream& out, const FaultCase& c) {
    return out << c.kind;
}

class CdrecordFaultTest : public CdrecordDummyTest,
                          public ::testing::WithParamInterface<FaultCase> {};

// The next write fails with the real tool's phrase, and the one after works.
TEST_P(CdrecordFaultTest, FailsOnce) {
    std::string iso = image(dataTree(), "one.iso");
    ASSERT_EQ(orvsim({"fault", "1", GetParam().kind}).status, 0);
    simtest::Result failed = burn(1, {iso});
    EXPECT_NE(failed.status, 0);
    EXPECT_TRUE(contains(failed.output, GetParam().phrase)) << failed.output;
    // The fault is used up by the failed burn. The second burn goes to the same CD-R, so the
    // failure must also have left the disc writable.
    EXPECT_TRUE(contains(show(1), "fault=none"));
    simtest::Result next = burn(1, {iso});
    EXPECT_EQ(next.status, 0) << next.output;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CdrecordFaultTest,
    ::testing::Values(
        FaultCase{"power-calibration", "Sense Code: 0x73 Qual 0x03 (power calibration area error)"},
        FaultCase{"write-error", "Sense Code: 0x0C Qual 0x00 (write error)"},
        FaultCase{"io-error", "Sense Key: 0x4 Hardware Error"},
        FaultCase{"no-such-device", "No such device or address. Cannot send SCSI cmd via ioctl"},
        FaultCase{"no-medium", "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed)"}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in test names, so "write-error"
        // becomes "write_error".
        std::string n = info.param.kind;
        for (char& c : n)
            if (c == '-') c = '_';
        return n;
    });

struct ProbeCase {
    const char* name;
    std::vector<std::string> setup;  // orvsim commands, words separated by blanks
    const char* sense;               // expected sense line, "" when the unit is ready
};

std::ostream& operator<<(std::ostream& out, const ProbeCase& c) {
    return out << c.name;
}

class CdrecordProbeTest : public CdrecordDummyTest,
                          public ::testing::WithParamInterface<ProbeCase> {};

// The inquiry trace tells the tray and the medium as a real cdrecord's does.
TEST_P(CdrecordProbeTest, TrayAndMedium) {
    // Brings the unit into the wanted state step by step; "insert 1 none" becomes the three
    // arguments insert, 1 and none. If a step fails, the test stops, since the probe would then
    // describe another state.
    for (const std::string& command : GetParam().setup) {
        std::vector<std::string> words;
        std::istringstream in(command);
        for (std::string w; in >> w;) words.push_back(w);
        ASSERT_EQ(orvsim(words).status, 0) << command;
    }
    simtest::Result r = tool("cdrecord-dummy", {"dev=1,0,0", "-inq", "-V"});
    // The probe itself succeeds in all states, even with the tray open; only the sense line in the
    // trace tells them apart.
    ASSERT_EQ(r.status, 0) << r.output;
    // The names are padded with blanks to the fixed widths of SCSI inquiry data, 8 characters for
    // the vendor and 16 for the product.
    EXPECT_TRUE(contains(r.output, "Vendor_info    : 'ORVSIM  '"));
    EXPECT_TRUE(contains(r.output, "Identifikation : 'VIRTUAL CD-RW   '"));
    EXPECT_TRUE(contains(r.output, "CDB:  00 00 00 00 00 00"));
    EXPECT_TRUE(contains(r.output, "cmd finished"));
    std::string sense = GetParam().sense;
    // A ready unit is recognised by the absence of a sense code, so this case needs a negative
    // check and not a search for a phrase.
    if (sense.empty())
        EXPECT_FALSE(contains(r.output, "Sense Code:")) << r.output;
    else
        EXPECT_TRUE(contains(r.output, sense)) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    States, CdrecordProbeTest,
    ::testing::Values(
        ProbeCase{"ready", {}, ""},
        ProbeCase{
            "trayOpen", {"eject 1"}, "Sense Code: 0x3A Qual 0x02 (medium not present - tray open)"},
        ProbeCase{"empty",
                  {"insert 1 none"},
                  "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed)"},
        ProbeCase{"becomingReady",
                  {"fault 1 not-ready"},
                  "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready)"},
        ProbeCase{"reloaded", {"eject 1", "close 1"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CdrecordDummyTest, ProbesAnswerInRealPhrases) {
    // The fixture's disc is a CD-R that is still blank, which explains both "Is not erasable" and
    // "Cannot read TOC header". Only the phrases are compared here, not the exit status.
    struct Case {
        std::vector<std::string> args;
        std::vector<const char*> phrases;
    } cases[] = {
        {{"-scanbus"}, {" 1,0,0\t", " 1,1,0\t", "Removable CD-ROM"}},
        {{"-version"}, {"Copyright"}},
        {{"-help"}, {"gracetime=#", "-tao"}},
        {{"dev=1,0,0", "-prcap"}, {"Does write CD-R ", "Does write CD-RW", "Does not read DVD"}},
        {{"dev=1,0,0", "-atip"}, {"Is not erasable", "Manuf. index: "}},
        {{"dev=1,0,0", "-toc"},
         {"Driver flags   : MMC-3 SWABAUDIO BURNFREE", "Cannot read TOC header"}},
    };
    for (const Case& c : cases) {
        simtest::Result r = tool("cdrecord-dummy", c.args);
        for (const char* p : c.phrases)
            EXPECT_TRUE(contains(r.output, p)) << c.args[0] << ": " << p << "\n" << r.output;
    }
    // The version text (first two words) names the dummy and no DVD-patched cdrecord.
    std::istringstream version(tool("cdrecord-dummy", {"-version"}).output);
    std::string word1, word2;
    version >> word1 >> word2;
    EXPECT_TRUE(contains(word1 + " " + word2, "dummy"));
    EXPECT_FALSE(contains(word1 + " " + word2, "DVD"));
}

TEST_F(CdrecordDummyTest, UnknownDeviceAndBadOptionsFail) {
    // The rows are a device that does not exist, an unknown option, a speed that is not a number,
    // and a call without a device. The first row spells out its type because the loop deduces the
    // type of the list from it.
    for (std::vector<std::string> args : {std::vector<std::string>{"dev=7,7,7", "-inq"},
                                          {"dev=1,0,0", "-nonsense"},
                                          {"dev=1,0,0", "speed=fast", "x.iso"},
                                          {"-inq"}}) {
        simtest::Result r = tool("cdrecord-dummy", args);
        EXPECT_NE(r.status, 0) << args[0];
        EXPECT_TRUE(contains(r.output, "cdrecord: ")) << r.output;
    }
}

}  // namespace
