#pragma once

// The program's entry: the server, or one of the two password tools, chosen by
// the name the program was started under.
int orvMain(int argc, char** argv);

// Password tools: VARoruzar changes the password of an account, ZIZuvovere adds one.
int passwordTool(bool add, int argc, char** argv);

// The server's command line.
struct ServerOptions {
    const char* configFile = "";
    bool foreground = false;
    bool toStandardOutput = false;
    bool usage = false;  // an argument that is not an option
};
ServerOptions parseServerOptions(int argc, char** argv);
void printUsage(const char* programName);
