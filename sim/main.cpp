// The virtual writers' one executable; the name it is started under says which tool it is.
#include <cstring>
#include <string>

#include "Output.h"
#include "Programs.h"

// Picks the tool by the last component of argv[0], so "/usr/bin/orvsim" and a bare "orvsim" reach
// the same entry. The arguments pass on unchanged, argv[0] still with its folder. A name outside
// the table, or an empty argument list, ends with status 2.
int main(int argc, char** argv) {
    std::string name = argc > 0 ? argv[0] : "";
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    struct Entry {
        const char* name;
        int (*main)(int, char**);
    };
    static const Entry programs[] = {
        {"cdrecord-dummy", sim::cdrecordMain},
        {"cdrdao-dummy", sim::cdrdaoMain},
        {"growisofs-dummy", sim::growisofsMain},
        {"dvd+rw-format-dummy", sim::dvdFormatMain},
        {"dvd+rw-mediainfo-dummy", sim::mediainfoMain},
        {"ORVverify-dummy", sim::verifyMain},
        {"orvsim", sim::orvsimMain},
    };
    for (const Entry& e : programs)
        if (name == e.name) return e.main(argc, argv);
    sim::complain("%s: run me as orvsim or as one of the -dummy tools", name.c_str());
    return 2;
}
