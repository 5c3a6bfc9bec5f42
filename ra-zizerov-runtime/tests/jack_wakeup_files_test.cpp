// Which of libjack's wake-up files a process maps, read from its maps: the
// files of one server (not of another whose name starts alike), removed or
// not, under client names with spaces and slashes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common_test_support/scoped_env_and_temp_dir.hpp"
#include "midi/jack_wakeup_files.hpp"

namespace {

namespace wakeup_files = bv_gateway_runtime::midi::port_layer::jack_wakeup_files;

TEST(JackWakeupFiles, AreNamedAsLibjackNamesThem) {
    test_support::ScopedEnv env("JACK_PROMISCUOUS_SERVER", std::nullopt);
    const std::string uid = std::to_string(::geteuid());
    EXPECT_EQ(wakeup_files::file_of("rz-test-3", "Brenovalt Vudiduri Vodovi-01"),
              "/dev/shm/jack_sem." + uid + "_rz-test-3_Brenovalt Vudiduri Vodovi-01");
    EXPECT_EQ(wakeup_files::file_of("default", "a/b\\c"), "/dev/shm/jack_sem." + uid + "_default_a_b_c");
    // libjack's buffer holds 255 characters of the name.
    const std::string long_client(300, 'x');
    EXPECT_EQ(wakeup_files::file_of("default", long_client).size(), std::string("/dev/shm/").size() + 255);

    env.set("JACK_PROMISCUOUS_SERVER", "audio");
    EXPECT_EQ(wakeup_files::file_of("default", "desk"), "/dev/shm/jack_sem.default_desk");
}

TEST(JackWakeupFiles, AreFoundInMapsOfTheirServerOnly) {
    test_support::ScopedEnv env("JACK_PROMISCUOUS_SERVER", std::nullopt);
    const std::string prefix = "/dev/shm/jack_sem." + std::to_string(::geteuid()) + "_";
    const std::string maps =
        "55d0c0a00000-55d0c0a21000 rw-p 00000000 00:00 0                          [heap]\n"
        "7f3a10000000-7f3a10001000 rw-s 00000000 00:1a 4021                       " + prefix +
        "rz-test-1_system\n"
        "7f3a10001000-7f3a10002000 rw-s 00000000 00:1a 4030                       " + prefix +
        "rz-test-1_Brenovalt Vudiduri Vodovi-01\n"
        "7f3a10002000-7f3a10003000 rw-s 00000000 00:1a 4044                       " + prefix +
        "rz-test-1_lsp (deleted)\n"
        "7f3a10003000-7f3a10004000 rw-s 00000000 00:1a 4050                       " + prefix +
        "rz-test-10_system\n"
        "7f3a10004000-7f3a10005000 rw-s 00000000 00:1a 4051                       /dev/shm/jack_sem.0_other_rz-test-1_x\n"
        "7f3a10005000-7f3a10006000 ---p 00000000 00:00 0 \n"
        "truncated line";
    const auto found = wakeup_files::mapped(maps, "rz-test-1");
    ASSERT_EQ(found.size(), 3U);
    EXPECT_EQ(found[0].file, prefix + "rz-test-1_system");
    EXPECT_FALSE(found[0].removed);
    EXPECT_EQ(found[1].file, prefix + "rz-test-1_Brenovalt Vudiduri Vodovi-01");
    EXPECT_FALSE(found[1].removed);
    EXPECT_EQ(found[2].file, prefix + "rz-test-1_lsp");
    EXPECT_TRUE(found[2].removed);
    EXPECT_EQ(found[2].line.substr(0, 25), "7f3a10002000-7f3a10003000");
    EXPECT_TRUE(wakeup_files::mapped(maps, "rz-test").empty());
    EXPECT_TRUE(wakeup_files::mapped("", "rz-test-1").empty());
}

// A mapping stays the same mapping once its file is removed (its line then
// ends in " (deleted)"); the same addresses of another file, or of a file
// made anew under the same name, and the same file mapped elsewhere, are
// other mappings.
TEST(JackWakeupFiles, AMappingIsKnownAgainOnceItsFileIsRemoved) {
    test_support::ScopedEnv env("JACK_PROMISCUOUS_SERVER", std::nullopt);
    const std::string file = "/dev/shm/jack_sem." + std::to_string(::geteuid()) + "_rz-test-1_passer-by-03";
    const auto mapping = [&](const std::string& addresses, const std::string& inode, const std::string& name) {
        const auto found = wakeup_files::mapped(
            addresses + " rw-s 00000000 00:1a " + inode + "                       " + name + "\n", "rz-test-1");
        EXPECT_EQ(found.size(), 1U);
        return found;
    };
    const auto before = mapping("7f3a10002000-7f3a10003000", "4044", file);
    ASSERT_EQ(before.size(), 1U);
    EXPECT_TRUE(wakeup_files::holds(mapping("7f3a10002000-7f3a10003000", "4044", file + " (deleted)"), before[0]));
    EXPECT_FALSE(wakeup_files::holds(mapping("7f3a10007000-7f3a10008000", "4044", file), before[0]));
    EXPECT_FALSE(wakeup_files::holds(mapping("7f3a10002000-7f3a10003000", "4045", file + "-2"), before[0]));
    EXPECT_FALSE(wakeup_files::holds(mapping("7f3a10002000-7f3a10003000", "4046", file), before[0]));
}

}  // namespace
