#pragma once

// The programs of the virtual writers; main chooses one by the name it was started under.
namespace sim {

int cdrecordMain(int argc, char** argv);
int cdrdaoMain(int argc, char** argv);
int growisofsMain(int argc, char** argv);
int dvdFormatMain(int argc, char** argv);
int mediainfoMain(int argc, char** argv);
int verifyMain(int argc, char** argv);
int orvsimMain(int argc, char** argv);

}  // namespace sim
