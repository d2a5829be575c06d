#pragma once

#include <string>

// What an "ERR" text of the server means for the user of orvclient, followed
// by the server's own words.
std::string explain(const std::string& serverText);
