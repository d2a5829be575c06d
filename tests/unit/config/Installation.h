#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ConfigFixture.h"

// One answer of a stand-in program: the argument list (a shell pattern, so
// "dev=* -inq" answers every drive), what it prints and its exit status.
struct Answer {
    std::string arguments;
    std::string output;
    int status = 0;
};

// A stand-in for an outside program: a shell script that answers as told and
// notes each argument list it is called with in path + ".calls". Argument
// lists it does not know end with status 1.
inline void writeStandIn(const std::string& path, const std::vector<Answer>& answers) {
    std::string script = "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\ncase \"$*\" in\n";
    for (const Answer& a : answers) {
        // Quoted but for the "*"s.
        std::string pattern = "'";
        for (char c : a.arguments) pattern += c == '*' ? std::string("'*'") : std::string(1, c);
        script += pattern + "')\n";
        if (!a.output.empty()) script += "cat <<'END_OF_OUTPUT'\n" + a.output + "\nEND_OF_OUTPUT\n";
        script += "exit " + std::to_string(a.status) + ";;\n";
    }
    script += "esac\nexit 1\n";
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary) << script;
    chmod(path.c_str(), 0755);
}

// The argument lists a stand-in was called with, in order.
inline std::vector<std::string> callsOf(const std::string& path) {
    std::vector<std::string> calls;
    std::ifstream in(path + ".calls");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
}

// cdrecord with `drives` identical drives on its bus, writing CD-R and CD-RW
// and reading DVD.
inline std::vector<Answer> cdrecordAnswers(int drives) {
    std::string scan = "scsibus0:";
    for (int i = 0; i < drives; i++)
        scan += "\n\t0," + std::to_string(i) +
                ",0\t  0) 'ORVSIM  ' 'VIRTUAL CD-RW   ' '1.0 ' Removable CD-ROM";
    scan += "\n\t0," + std::to_string(drives) + ",0\t  1) *";
    return {
        {"-version",
         "Cdrecord-Clone 2.01 (x86_64-pc-linux-gnu) Copyright (C) 1995-2004 J. Schilling"},
        {"-help",
         "Usage: cdrecord [options] track1...trackn\n\tgracetime=#\tset the grace time\n"
         "\t-tao\t\tWrite disk in TAO mode."},
        {"-scanbus", scan},
        {"dev=* -inq", "Vendor_info    : 'ORVSIM  '\nIdentifikation : 'VIRTUAL CD-RW   '"},
        {"dev=* -prcap",
         "  Does write CD-R media\n  Does write CD-RW media\n  Does read DVD-ROM media\n"
         "  Does not write DVD-R media\n  Does not write DVD-RAM media"},
    };
}

// A healthy installation of stand-ins in the fixture's tree, both under the
// names of simulation and of real work: cdrecord with one drive, growisofs 7.1,
// dvd+rw-format, the root gate and the verifier in bin/; cdrecord, and mkisofs
// and readcd linked to the system's genisoimage and readom, in tools/; an
// accounts file, mime.types, and a file "dev-sr0" to serve as a raw device.
// The other tools (dvd+rw-mediainfo but for its simulation name, sox, mpg123,
// ogg123) are the system's.
// Written before the configuration is built, since tool defaults look for them.
inline void installStandIns(const ConfigFixture& t) {
    for (const char* name : {"cdrecord-dummy", "../tools/cdrecord"})
        writeStandIn(t.path("bin/") + name, cdrecordAnswers(1));
    for (const char* name : {"growisofs-dummy", "growisofs"})
        writeStandIn(t.path("bin/") + name,
                     {{"-version", "* growisofs by <appro@fy.chalmers.se>, version 7.1,"}});
    for (const char* name : {"dvd+rw-format-dummy", "dvd+rw-format", "dvd+rw-mediainfo-dummy",
                             "RUDizirIvav", "ORVverify-dummy", "ORVverify"})
        writeStandIn(t.path("bin/") + name, {{"*", ""}});
    std::filesystem::remove(t.path("tools/mkisofs"));
    std::filesystem::remove(t.path("tools/readcd"));
    std::filesystem::create_symlink("/usr/bin/genisoimage", t.path("tools/mkisofs"));
    std::filesystem::create_symlink("/usr/bin/readom", t.path("tools/readcd"));
    t.writeFile("etc/accounts", "");
    t.writeFile("etc/mime.types", "text/html html htm\n");
    t.writeFile("dev-sr0", "");
    chmod(t.path("dev-sr0").c_str(), 0600);
}

// The configuration lines that make the stand-in installation work without
// simulation: its one drive, with the file "dev-sr0" as raw device.
inline std::string realDrive(const ConfigFixture& t) {
    return "devices 0,0,0(" + t.path("dev-sr0") + ")\n";
}

// A configuration over the stand-in installation.
class InstallationFixture : public ConfigFixture {
  protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        installStandIns(*this);
    }

    // Writes the main and the root file and loads them.
    void load(const std::string& mainText, const std::string& rootText = "") {
        writeFile("etc/config", mainText);
        writeFile("etc/config-root", rootText);
        Config::instance().load("");
    }
};
