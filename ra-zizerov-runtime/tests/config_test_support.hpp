#pragma once

// Fixtures for the configuration tests: a configuration that sets everything,
// and helpers for tests that touch the environment, the working directory and
// the file system.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bv_gateway_runtime/config/model.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"

namespace config_test {

// Changes the working directory and restores it when destroyed.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& to) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(to);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;
    ~ScopedCwd() { std::filesystem::current_path(saved_); }

private:
    std::filesystem::path saved_;
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Parses a TOML file with Python's tomllib, an independent reader, and gives
// the result as JSON. Null when Python rejects the file.
inline nlohmann::json parse_with_tomllib(const std::filesystem::path& toml_file) {
    const std::string command = std::string(RZ_PYTHON) +
                                " -c 'import json,sys,tomllib; "
                                "print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\"))))' '" +
                                toml_file.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return nullptr;
    std::string output;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != 0) {
        ADD_FAILURE() << "tomllib rejected " << toml_file << ":\n" << output;
        return nullptr;
    }
    return nlohmann::json::parse(output, nullptr, false);
}

// A configuration with every optional text present, several of them empty,
// and texts that need escaping.
inline bv_gateway_runtime::GatewayConfig everything_set() {
    using namespace bv_gateway_runtime;
    using std::nullopt;
    GatewayConfig config;
    config.mode = Mode::Consume;
    config.authority = Authority{"wss://a.example/ws?x=\"1\"", "",     "dev\\tok",
                                 "disp\u00e9 \u2014 1",        "conn", 9223372036854775807u};
    config.outputs = {
        Output{Output::Ltc{"", nullopt, false}},
        Output{Output::Mtc{"Port\t1", "", " 25 "}},
        Output{Output::Ltc{"Card\r\n", "29.97DF", true}},
        Output{Output::Mtc{nullopt, nullopt, nullopt}},
    };
    config.midi = Midi{"p", "v", "24", "in\x01\x1f\x7f"};
    config.audio = Audio{"out", "", "", true};
    config.bvtime = Bvtime{"https://wt.example", "wss://ws.example", false, "", true, true};
    config.consume = Consume{" clip-7 ", 9223372036854775807u, "29.97NDF"};
    config.web = Web{false, "", 0};
    return config;
}

}  // namespace config_test
