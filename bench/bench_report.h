// What a benchmark's results file states about its run: the date and the
// output of a shell command (the processor, the load, the commit).
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

inline std::string now_utc() {
    char text[32];
    const std::time_t t = std::time(nullptr);
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
    return text;
}

// Standard output of `command`, without its trailing newlines and spaces.
inline std::string command_output(const char* command) {
    std::string out;
    if (FILE* pipe = popen(command, "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}
