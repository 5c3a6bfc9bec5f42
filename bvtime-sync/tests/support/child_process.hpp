#pragma once

#include <string>
#include <vector>

namespace test_support {

// A program run as a child process with its output sent to /dev/null;
// killed and reaped when the object goes.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }

private:
    int pid_ = -1;
};

// A UDP port of 127.0.0.1 that was free a moment ago.
unsigned short free_udp_port();

}  // namespace test_support
