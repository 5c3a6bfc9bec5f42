/*
 * Exercises the acquisition of the lock file on a real temporary directory, with XDG_CONFIG_HOME
 * pointed into it so that the account's own configuration is not touched. One test plants links
 * and a FIFO at the lock path and expects a refusal whose text names the cause. The other takes
 * the lock, reads the holder line back and takes the lock again after release. The environment
 * override has to be in place before the path is computed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bv_gateway_runtime/singleton.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"
#include "config_test_support.hpp"

namespace bv_gateway_runtime {
namespace {

namespace fs = std::filesystem;
using config_test::read_file;
using config_test::write_file;
using test_support::ScopedEnv;
using test_support::TempDir;

// Something planted at the lock file's name by another user of the account:
// the guard must neither truncate nor write what it leads to, and must say
// why it does not start.
TEST(SingleBridgeGuard, RefusesALockFileThatLeadsElsewhere) {
    struct Planted {
        const char* name;
        std::function<void(const fs::path& lock, const fs::path& victim)> plant;
        const char* cause;
    };
    const std::vector<Planted> cases = {
        {"symbolic link to a file",
         [](const fs::path& lock, const fs::path& victim) { fs::create_symlink(victim, lock); },
         "it is a symbolic link; remove it and start again"},
        {"dangling symbolic link",
         [](const fs::path& lock, const fs::path& victim) {
             // Removing the victim first leaves the link without a target, so an open that
             // followed it and created files would make one there.
             fs::remove(victim);
             fs::create_symlink(victim, lock);
         },
         "it is a symbolic link; remove it and start again"},
        {"hard link",
         [](const fs::path& lock, const fs::path& victim) { fs::create_hard_link(victim, lock); },
         "it has 2 hard links, so writing it would change another file; remove it and start again"},
        {"FIFO", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
         "it is not a regular file; remove it and start again"},
    };
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
        const fs::path lock = singleton::lock_path();
        // Ends the test before anything is planted if the override was not picked up, since the
        // path would then lie outside the temporary directory.
        ASSERT_EQ(lock, dir / "xdg/ra-zizerov/ra-zizerov.lock");
        fs::create_directories(lock.parent_path());
        const fs::path victim = dir / "precious";
        write_file(victim, "precious content\n");
        c.plant(lock, victim);

        auto acquired = singleton::acquire();
        ASSERT_FALSE(acquired.ok());
        EXPECT_EQ(acquired.error().one_line(), "opening lock file " + lock.string() + ": " + c.cause);
        // In the dangling case this is false as long as acquire left the target alone. A file made
        // through the link would exist again and fail the content check, as it would not hold the
        // planted text.
        if (fs::exists(victim)) {
            EXPECT_EQ(read_file(victim), "precious content\n");
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(victim))) << "a dangling link's target is not made";
        }
    }
}

TEST(SingleBridgeGuard, TakesItsOwnFileAndWritesTheHolderLine) {
    TempDir dir;
    const ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
    {
        // This guard lives to the end of the block, so the second acquire below runs after its
        // release.
        auto acquired = singleton::acquire();
        ASSERT_TRUE(acquired.ok()) << acquired.error().one_line();
        const std::string line = read_file(acquired->path());
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test and leaves the rest of the line open.
        EXPECT_EQ(line.rfind("pid " + std::to_string(::getpid()) + " \u00b7 ", 0), 0U) << line;
    }
    // Released and taken again: the file left behind is the guard's own.
    auto again = singleton::acquire();
    EXPECT_TRUE(again.ok()) << again.error().one_line();
}

}  // namespace
}  // namespace bv_gateway_runtime
