#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "support/TempDir.h"

// Reads a JSON document with Python's parser (strict UTF-8, no trailing
// garbage) and answers questions about it. Each question is a Python
// expression over the document `d`; its answer comes back as compact JSON
// with sorted keys and characters unescaped. A document that does not parse
// answers every question with "invalid: " and the parser's message.
inline std::vector<std::string> queryJson(const std::string& document,
                                          const std::vector<std::string>& questions) {
    TempDir dir;
    dir.write("document.json", document);
    std::string script =
        "import json, sys\n"
        "questions = sys.argv[2:]\n"
        "try:\n"
        "    d = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'))\n"
        "except Exception as e:\n"
        "    for q in questions: print('invalid: ' + str(e).replace('\\n', ' '))\n"
        "    sys.exit(0)\n"
        "for q in questions:\n"
        "    try:\n"
        "        print(json.dumps(eval(q), ensure_ascii=False, sort_keys=True, "
        "separators=(',', ':')))\n"
        "    except Exception as e:\n"
        "        print('error: ' + type(e).__name__ + ' ' + str(e).replace('\\n', ' '))\n";
    dir.write("query.py", script);
    std::vector<std::string> args = {"/usr/bin/python3", dir / "query.py", dir / "document.json"};
    args.insert(args.end(), questions.begin(), questions.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return {};
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    std::array<char, 4096> buffer;
    for (ssize_t n; (n = ::read(out[0], buffer.data(), buffer.size())) > 0;)
        text.append(buffer.data(), (size_t)n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::vector<std::string> answers;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        answers.push_back(text.substr(start, end - start));
    return answers;
}

inline std::string queryJson(const std::string& document, const std::string& question) {
    std::vector<std::string> answers = queryJson(document, std::vector<std::string>{question});
    return answers.empty() ? std::string("(no answer)") : answers[0];
}
