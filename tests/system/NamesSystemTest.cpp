// File names beyond ASCII from the client to the disc: what the client sends
// with protocol 4 is read back from the written disc, in Rock Ridge byte for
// byte, and in Joliet as the same characters.
#include <cdio/iso9660.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/JobSystemTest.h"

namespace {

struct Name {
    const char* sent;    // as protocol 4 encodes it
    const char* utf8;    // the name on the disc
    const char* latin1;  // the name on the disc when mkisofs reads Latin-1
    const char* content;
};

// ü (one byte in Latin-1), an en dash, the euro sign and two CJK characters
// (none of them in Latin-1), in a tree with blanks.
const Name kNames[] = {
    {"Fotos%20Sommer/%FCnter/Bild%201%20%u2013%20Strand.txt",
     "/Fotos Sommer/\xc3\xbcnter/Bild 1 \xe2\x80\x93 Strand.txt",
     "/Fotos Sommer/\xfcnter/Bild 1 _ Strand.txt", "beach\n"},
    {"%u20AC%20%u65E5%u672C.txt", "/\xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac.txt", "/_ __.txt",
     "euro\n"},
};

// The Joliet names of a directory of an image, as UTF-8 (libiso9660 turns
// the UCS-2 of Joliet into UTF-8).
std::vector<std::string> jolietNames(const std::string& image, const std::string& directory) {
    std::vector<std::string> names;
    iso9660_t* iso = iso9660_open_ext(image.c_str(), ISO_EXTENSION_JOLIET_LEVEL3);
    if (!iso) return names;
    if (iso9660_ifs_get_joliet_level(iso) > 0) {
        CdioList_t* entries = iso9660_ifs_readdir(iso, directory.c_str());
        CdioListNode_t* node;
        _CDIO_LIST_FOREACH(node, entries) {
            auto* stat = static_cast<iso9660_stat_t*>(_cdio_list_node_data(node));
            std::string name = stat->filename;
            if (name != "." && name != "..") names.push_back(directory + name);
        }
        iso9660_filelist_free(entries);
    }
    iso9660_close(iso);
    return names;
}

class NamesSystemTest : public JobSystemTest {
  protected:
    // Burns kNames on writer 1 with Joliet and Rock Ridge; the disc file.
    std::string burn(const char* onTheFly) {
        server.stop();
        server.config["imageOnTheFly"] = onTheFly;
        orvsim({"insert", "1", "CD-R"});
        server.start();
        ProtocolClient c(server);
        EXPECT_EQ(c.command("setProtocol 4"), "OK ");
        EXPECT_EQ(c.command("login alice secret"), "OK LOGIN completed");
        EXPECT_EQ(c.command("newSession names"), "OK ");
        EXPECT_EQ(c.command("setJoliet"), "OK ");
        EXPECT_EQ(c.command("setRockRidge"), "OK ");
        for (const Name& n : kNames) EXPECT_EQ(putFile(c, n.sent, n.content), "OK file stored");
        EXPECT_EQ(c.command("burnSession"), "OK cdrecord success");
        return disc(1);
    }
    std::string isoinfo(const std::string& image, std::vector<std::string> args) const {
        args.insert(args.begin(), {"isoinfo", "-i", image});
        return outputOf(args);
    }
};

TEST_F(NamesSystemTest, UTF8NamesReadBack) {
    server.config["ejectOnDone"] = "off";
    startWith(1, "CD-R");
    addAccount("alice");
    for (const char* onTheFly : {"on", "off"}) {
        SCOPED_TRACE(onTheFly);
        std::string image = burn(onTheFly);
        std::string rockRidge = isoinfo(image, {"-R", "-f"});
        for (const Name& n : kNames) {
            EXPECT_TRUE(contains(rockRidge, std::string(n.utf8) + "\n")) << rockRidge;
            EXPECT_EQ(isoinfo(image, {"-R", "-x", n.utf8}), n.content) << n.utf8;
        }
        std::vector<std::string> top = jolietNames(image, "/");
        EXPECT_TRUE(containsLine(top, kNames[1].utf8)) << ::testing::PrintToString(top);
        std::vector<std::string> deep = jolietNames(image, "/Fotos Sommer/\xc3\xbcnter/");
        EXPECT_EQ(deep, std::vector<std::string>{kNames[0].utf8});
        // isoinfo shows Joliet in Latin-1: the ü of UCS-2 00FC is that byte.
        EXPECT_TRUE(contains(isoinfo(image, {"-J", "-f"}), "/Fotos Sommer/\xfcnter\n"));
    }
}

// With mkisofs told to read Latin-1, names arrive and are written as before.
TEST_F(NamesSystemTest, Latin1SettingKeepsOldNames) {
    server.config["ejectOnDone"] = "off";
    server.config["mkisofsArgs"] = "-input-charset iso8859-1";
    startWith(1, "CD-R");
    addAccount("alice");
    std::string image = burn("on");
    std::string rockRidge = isoinfo(image, {"-R", "-f"});
    for (const Name& n : kNames) {
        EXPECT_TRUE(contains(rockRidge, std::string(n.latin1) + "\n")) << rockRidge;
        EXPECT_EQ(isoinfo(image, {"-R", "-x", n.latin1}), n.content) << n.latin1;
    }
    EXPECT_TRUE(contains(isoinfo(image, {"-J", "-f"}), kNames[0].latin1)) << image;
}

}  // namespace
