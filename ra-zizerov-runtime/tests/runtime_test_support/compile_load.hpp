#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "common_test_support/scoped_env_and_temp_dir.hpp"

extern char** environ;

namespace test_support {

// A build running beside a test: `count` compilers at the test's own
// priority, each compiling a translation unit heavy with standard headers
// again and again, until the load is dropped. Each runs in a shell that ends
// once the test process is gone, so a test that dies leaves at most the
// compile under way.
class CompileLoad {
public:
    explicit CompileLoad(unsigned count) {
        const auto source = dir_.path() / "heavy.cpp";
        std::ofstream(source)
            << "#include <algorithm>\n#include <future>\n#include <iostream>\n#include <map>\n"
               "#include <regex>\n#include <unordered_map>\n#include <variant>\n"
               "int main() {\n"
               "    std::map<int, std::regex> patterns{{1, std::regex(\"a+b\")}};\n"
               "    std::unordered_map<std::string, std::variant<int, double>> values;\n"
               "    auto later = std::async([] { return 1; });\n"
               "    std::cout << std::regex_match(\"aab\", patterns[1]) << later.get()\n"
               "              << values.size() << '\\n';\n"
               "}\n";
        const std::string script = std::string("parent=$PPID; while kill -0 $parent 2>/dev/null; do '") +
                                   RZ_CXX + "' -std=c++20 -O2 -c '" + source.string() +
                                   "' -o /dev/null || sleep 1; done";
        for (unsigned i = 0; i < count; ++i) {
            posix_spawnattr_t attributes;
            posix_spawnattr_init(&attributes);
            // A group of its own, so that the compiler under way ends with its shell.
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
            const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
            pid_t pid = -1;
            if (posix_spawn(&pid, "/bin/sh", nullptr, &attributes, const_cast<char**>(argv), environ) == 0)
                groups_.push_back(pid);
            posix_spawnattr_destroy(&attributes);
        }
    }
    ~CompileLoad() {
        for (const pid_t group : groups_)
            ::kill(-group, SIGKILL);
        for (const pid_t group : groups_) {
            int status = 0;
            ::waitpid(group, &status, 0);
        }
    }
    CompileLoad(const CompileLoad&) = delete;
    CompileLoad& operator=(const CompileLoad&) = delete;

    [[nodiscard]] std::size_t compilers() const { return groups_.size(); }

private:
    TempDir dir_;
    std::vector<pid_t> groups_;
};

}  // namespace test_support
