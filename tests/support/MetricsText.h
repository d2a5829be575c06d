#pragma once

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// A scrape in the Prometheus text format, checked line by line: comments are
// "# HELP name text" or "# TYPE name counter|gauge", each family is typed and
// described before its first sample and only once, every sample is
// name{label="value",...} value with the escapes the format allows, and the
// text ends with a line feed.
struct MetricsText {
    std::map<std::string, double> samples;  // "name{labels}" -> value
    std::vector<std::string> problems;

    explicit MetricsText(const std::string& text) {
        static const std::regex help("# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \\S.*");
        static const std::regex type("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge)");
        static const std::regex sample(
            "([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{([a-zA-Z_][a-zA-Z0-9_]*=\"([^\"\\\\\\n]|\\\\[\\\\\"n])*"
            "\""
            "(,[a-zA-Z_][a-zA-Z0-9_]*=\"([^\"\\\\\\n]|\\\\[\\\\\"n])*\")*)\\})? "
            "(-?[0-9]+(\\.[0-9]+)?([eE][-+]?[0-9]+)?)");
        if (text.empty() || text.back() != '\n') problems.push_back("no final line feed");
        std::set<std::string> described, typed;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_match(line, m, help)) {
                if (!described.insert(m[1]).second) problems.push_back("second HELP: " + line);
            } else if (std::regex_match(line, m, type)) {
                if (!typed.insert(m[1]).second) problems.push_back("second TYPE: " + line);
            } else if (std::regex_match(line, m, sample)) {
                std::string family = m[1];
                if (!typed.count(family) || !described.count(family))
                    problems.push_back("sample before HELP and TYPE: " + line);
                std::string key = family + (m[2].matched ? m[2].str() : "");
                if (samples.count(key)) problems.push_back("second sample: " + line);
                samples[key] = std::stod(m[7]);
            } else {
                problems.push_back("unparsable: " + line);
            }
        }
    }

    // The sample's value; -1 when there is none.
    double value(const std::string& key) const {
        auto at = samples.find(key);
        return at == samples.end() ? -1 : at->second;
    }
};
