/*
 * Checks how the location of the configuration file is chosen from an argument, the environment
 * and the working directory, and how the names of its companion files are derived from it. The
 * choosing tests share a fixture that isolates them from the machine they run on, and add sources
 * one at a time to show which one prevails. Paths are compared as written, so the exact spelling
 * of a result matters.
 */
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "bv_gateway_runtime/config/paths.hpp"
#include "config_test_support.hpp"

namespace bv_gateway_runtime {
namespace {

namespace fs = std::filesystem;
using config_test::ScopedCwd;
using test_support::ScopedEnv;
using test_support::TempDir;

// Runs in an empty working directory with every variable the paths read unset.
class ConfigPathsTest : public testing::Test {
protected:
    ConfigPathsTest() : cwd_(dir_.path()) {
        for (const char* name : {"XDG_CONFIG_HOME", "HOME", "BV_GATEWAY_CONFIG"})
            env_.unset(name);
    }

    // The order matters: cwd_ is built from dir_, so dir_ must be declared first. Destruction runs
    // in reverse, so cwd_ goes before the directory it points to.
    TempDir dir_;
    ScopedCwd cwd_;
    ScopedEnv env_;
};

TEST_F(ConfigPathsTest, DefaultPath) {
    // An empty variable counts as unset; a relative XDG_CONFIG_HOME is ignored.
    struct Case {
        std::optional<const char*> xdg;
        std::optional<const char*> home;
        const char* expected;
    };
    // The leading "./" is significant, since comparing fs::path values does not normalize them. In
    // the "./xdg" row the relative value is ignored and HOME is unset, so the fallback applies and
    // "xdg" appears nowhere in the result.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "./ra-zizerov/config.toml"},
        {std::nullopt, "/home/op", "/home/op/.config/ra-zizerov/config.toml"},
        {"/xdg", "/home/op", "/xdg/ra-zizerov/config.toml"},
        {"/xdg", std::nullopt, "/xdg/ra-zizerov/config.toml"},
        {"", "/home/op", "/home/op/.config/ra-zizerov/config.toml"},
        {"xdg", "/home/op", "/home/op/.config/ra-zizerov/config.toml"},
        {"./xdg", std::nullopt, "./ra-zizerov/config.toml"},
        {"", "", "./ra-zizerov/config.toml"},
    };
    for (const Case& c : cases) {
        // Both variables are set or unset for every row, so nothing carries over from the row
        // before.
        c.xdg ? env_.set("XDG_CONFIG_HOME", *c.xdg) : env_.unset("XDG_CONFIG_HOME");
        c.home ? env_.set("HOME", *c.home) : env_.unset("HOME");
        EXPECT_EQ(config::default_path(), fs::path(c.expected))
            << "XDG_CONFIG_HOME=" << c.xdg.value_or("(unset)") << " HOME=" << c.home.value_or("(unset)");
    }
}

// The lower sources stay in place as each higher one is added, so every check proves precedence:
// default path, then local file, then variable, then argument.
TEST_F(ConfigPathsTest, ResolvePathFirstMatchWins) {
    env_.set("HOME", "/home/op");
    EXPECT_EQ(config::resolve_path(std::nullopt), fs::path("/home/op/.config/ra-zizerov/config.toml"));

    // A directory of that name counts, as does a link to an existing entry.
    fs::create_directory("ra-zizerov.toml");
    EXPECT_EQ(config::resolve_path(std::nullopt), fs::path("ra-zizerov.toml"));

    env_.set("BV_GATEWAY_CONFIG", "");
    EXPECT_EQ(config::resolve_path(std::nullopt), fs::path("ra-zizerov.toml"));
    // Nothing exists at this path, nor at the argument's below: explicit choices are returned as
    // given, without looking for the file.
    env_.set("BV_GATEWAY_CONFIG", "rel/bridge.toml");
    EXPECT_EQ(config::resolve_path(std::nullopt), fs::path("rel/bridge.toml"));

    EXPECT_EQ(config::resolve_path(fs::path("cli.toml")), fs::path("cli.toml"));
}

TEST_F(ConfigPathsTest, LocalFileMustExist) {
    env_.set("HOME", "/home/op");
    // Existence is judged through the link, so a dangling one does not count and the search moves
    // on to the default path.
    fs::create_symlink("missing-target", "ra-zizerov.toml");
    EXPECT_EQ(config::resolve_path(std::nullopt), fs::path("/home/op/.config/ra-zizerov/config.toml"));

    // Removes the link itself; creating the next one under the same name would fail while it is
    // there.
    fs::remove("ra-zizerov.toml");
    config_test::write_file("target.toml", "");
    fs::create_symlink("target.toml", "ra-zizerov.toml");
    EXPECT_EQ(config::resolve_path(std::nullopt), fs::path("ra-zizerov.toml"));
}

// Only a dot inside the last component starts an extension: the one in "dir.d" is left alone, and
// the leading dot of ".hidden" is part of the name. A path without an extension gains one.
TEST(ConfigPaths, SiblingNamesReplaceTheLastExtension) {
    const std::pair<const char*, const char*> generation[] = {
        {"config.toml", "config.generation"},        {"/etc/rz/bridge", "/etc/rz/bridge.generation"},
        {"dir.d/bridge", "dir.d/bridge.generation"}, {"a.b.toml", "a.b.generation"},
        {".hidden", ".hidden.generation"},
    };
    for (const auto& [path, expected] : generation) {
        EXPECT_EQ(config::with_extension(path, "generation"), fs::path(expected)) << path;
    }
    // The new extension may itself hold a dot; ".conf" is replaced by all of ".toml.tmp".
    EXPECT_EQ(config::with_extension("bridge.conf", "toml.tmp"), fs::path("bridge.toml.tmp"));
    EXPECT_EQ(config::client_config_cache_path("x/ra-zizerov.toml"),
              fs::path("x/ra-zizerov.client-config.json"));
    EXPECT_EQ(config::freq_seed_path("config.toml"), fs::path("config.freq-seed.json"));
    // The last extension of "config.freq-seed.json" is "json", so "freq-seed" survives and the
    // temporary name stays next to the seed file.
    EXPECT_EQ(config::with_extension(config::freq_seed_path("config.toml"), "json.tmp"),
              fs::path("config.freq-seed.json.tmp"));
}

}  // namespace
}  // namespace bv_gateway_runtime
